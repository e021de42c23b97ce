# Front door. `make demo` runs a demonstration job; `make test` builds and runs every test tier.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build demo test test-main test-asan test-e2e-asan test-tsan bench clean fuzz

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

test: test-main test-asan test-e2e-asan test-tsan

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DHAVREL_SANITIZE=address,undefined -DHAVREL_UNIT_ONLY=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS) -L unit

# The end-to-end tier against an ASan+UBSan build of havrel and the simulators. It shares the
# build directory of test-asan, whose sanitized objects it reuses.
test-e2e-asan: deps
	cmake -S . -B build-asan -DHAVREL_SANITIZE=address,undefined -DHAVREL_UNIT_ONLY=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS) -L e2e

test-tsan: deps
	cmake -S . -B build-tsan -DHAVREL_SANITIZE=thread -DHAVREL_TSAN_ONLY=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && ctest --output-on-failure -j$(JOBS) -L tsan --no-tests=ignore

# Fuzzes every parser target for FUZZ_SECONDS each (clang, libFuzzer, ASan and UBSan).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHAVREL_FUZZ=ON -DHAVREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j$(JOBS)
	./scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	$(BUILD)/bench/havrel_bench

clean:
	rm -rf build build-asan build-tsan build-fuzz
