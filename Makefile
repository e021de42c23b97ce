# Front door. `make demo` runs a demonstration job; `make test` builds and runs every test tier;
# `make package` makes the release tarball and Debian package.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=
# Set to a directory to have every ctest run write JUnit XML there (.ci/run does).
JUNIT_DIR ?=
junit = $(if $(JUNIT_DIR),--output-junit $(abspath $(JUNIT_DIR))/$(1).xml)
# The tested build is the release configuration: what ships is what the tests ran. Warnings
# are errors where the tests run (make test, CI); the demonstration and the release build are
# for whoever builds them, on whatever compiler, so a new compiler's new warning stops neither
# (PACKAGE_WERROR=ON makes it stop the release build too, as CI does).
MAIN_FLAGS = -DCMAKE_BUILD_TYPE=Release -DHAVREL_WERROR=ON
RELAXED_FLAGS = -DCMAKE_BUILD_TYPE=Release -DHAVREL_WERROR=OFF
PACKAGE_WERROR ?= OFF
# The demonstration needs neither GoogleTest nor Google Benchmark.
DEMO_TESTS = $(if $(wildcard /usr/include/gtest/gtest.h),ON,OFF)

.PHONY: all deps deps-build build demo test test-main test-asan test-e2e-asan test-tsan bench \
        package reproducible fuzz clean

all: build

deps:
	@./scripts/install-deps.sh

deps-build:
	@./scripts/install-deps.sh --build-only

build: deps
	cmake -S . -B $(BUILD) $(MAIN_FLAGS) -DHAVREL_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

demo: deps-build
	cmake -S . -B $(BUILD) $(RELAXED_FLAGS) -DHAVREL_BUILD_TESTS=$(DEMO_TESTS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target havrel sim_all
	./scripts/demo.sh $(BUILD)

test: test-main test-asan test-e2e-asan test-tsan

test-main: build
	@$(if $(JUNIT_DIR),mkdir -p $(JUNIT_DIR))
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(call junit,main)

test-asan: deps
	cmake -S . -B build-asan -DHAVREL_SANITIZE=address,undefined -DHAVREL_UNIT_ONLY=ON -DHAVREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j$(JOBS)
	@$(if $(JUNIT_DIR),mkdir -p $(JUNIT_DIR))
	cd build-asan && ctest --output-on-failure -j$(JOBS) -L unit $(call junit,asan)

# The end-to-end tier against an ASan+UBSan build of havrel and the simulators. It shares the
# build directory of test-asan, whose sanitized objects it reuses.
test-e2e-asan: deps
	cmake -S . -B build-asan -DHAVREL_SANITIZE=address,undefined -DHAVREL_UNIT_ONLY=OFF -DHAVREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j$(JOBS)
	@$(if $(JUNIT_DIR),mkdir -p $(JUNIT_DIR))
	cd build-asan && ctest --output-on-failure -j$(JOBS) -L e2e $(call junit,e2e-asan)

test-tsan: deps
	cmake -S . -B build-tsan -DHAVREL_SANITIZE=thread -DHAVREL_TSAN_ONLY=ON -DHAVREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-tsan -j$(JOBS)
	@$(if $(JUNIT_DIR),mkdir -p $(JUNIT_DIR))
	cd build-tsan && ctest --output-on-failure -j$(JOBS) -L tsan --no-tests=ignore $(call junit,tsan)

# Fuzzes every parser target for FUZZ_SECONDS each (clang, libFuzzer, ASan and UBSan).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHAVREL_FUZZ=ON -DHAVREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j$(JOBS)
	./scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The Google Benchmark cases, then the running binary beside its floor (several minutes;
# RUNNING_COST_FLAGS="--seconds 60 --jobs-seconds 30" for a shorter look).
RUNNING_COST_FLAGS ?=
bench: build
	$(BUILD)/bench/havrel_bench
	$(BUILD)/bench/havrel_running_cost $(RUNNING_COST_FLAGS)

# The release build: the static binary, without the test tiers; then the .tar.gz and the .deb.
package: deps-build
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHAVREL_WERROR=$(PACKAGE_WERROR) -DHAVREL_BUILD_TESTS=OFF >/dev/null
	cmake --build build-release -j$(JOBS)
	cd build-release && cpack
	@ls -1 build-release/havrel-*.tar.gz build-release/havrel_*.deb

# Two builds of this tree in different directories give the same stripped binary.
reproducible: deps-build
	./scripts/check-reproducible.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release build-repro-a build-repro-b
