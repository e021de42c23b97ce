#!/bin/sh
# Installs, through apt-get, the Debian packages the build needs, only those that are missing.
# --build-only: just what builds the program and the simulators (no test libraries).
set -e
missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
# The static C library, for the release binary.
[ -f /usr/lib/x86_64-linux-gnu/libc.a ] || [ -f /usr/lib/libc.a ] || missing="$missing libc6-dev"
if [ "${1:-}" != --build-only ]; then
    [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
    [ -f /usr/include/gmock/gmock.h ] || missing="$missing libgmock-dev"
    [ -f /usr/include/benchmark/benchmark.h ] || missing="$missing libbenchmark-dev"
    # Only the benchmarks use it, as the reference the init-data reader is measured against.
    [ -f /usr/include/pugixml.hpp ] || missing="$missing libpugixml-dev"
    # clang with its libFuzzer runtime, for make fuzz.
    command -v clang++ >/dev/null 2>&1 || missing="$missing clang"
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 ||
        missing="$missing libclang-rt-dev"
    # The manual page's test renders it; CI checks the .deb as a distribution would.
    command -v man >/dev/null 2>&1 || missing="$missing man-db"
    command -v groff >/dev/null 2>&1 || missing="$missing groff-base"
    command -v lintian >/dev/null 2>&1 || missing="$missing lintian"
fi
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q $missing
