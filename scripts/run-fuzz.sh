#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a number of seconds each.
# Usage: run-fuzz.sh BUILD_DIR SECONDS
# Each target keeps what it learns in BUILD_DIR/corpus/<target> and starts from fuzz/corpus,
# tests/data (the VirtualBox reference outputs) and tests/unit/data. An input that crashes a
# target or trips a sanitizer is left as BUILD_DIR/artifacts/<target>-crash-...; copy it into
# fuzz/corpus/<target>/ and add a unit test for the fault. Exits non-zero if any target failed.
set -u
# Absolute: the harnesses that read files work in a temporary directory of their own.
build=$(cd "$1" && pwd)
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
mkdir -p "$build/artifacts"
for target in "$build"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    mkdir -p "$build/corpus/$name"
    echo "fuzzing $name for $seconds s"
    # The harnesses log as the program does, on standard output and standard error, for every
    # input: both are closed for them (libFuzzer keeps a copy of standard error for its own
    # lines and the sanitizers' reports), so the log holds only what libFuzzer says.
    if ! "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
            -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
            "$build/corpus/$name" "$root/fuzz/corpus" "$root/tests/data" "$root/tests/unit/data" \
            >"$build/artifacts/$name.log" 2>&1; then
        echo "FAILED: $name (see $build/artifacts/$name.log)"
        grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$build/artifacts/$name.log" | head -20
        status=1
    else
        grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/artifacts/$name.log"
    fi
done
exit $status
