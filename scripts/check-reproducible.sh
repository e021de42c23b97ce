#!/bin/sh
# Builds the release binary of this tree twice, in two different build directories, and checks
# that the binaries are the same bytes (no build path, date or random name inside): stripped,
# and also as shipped, with the symbol table the crash report reads.
#
#   scripts/check-reproducible.sh      (`make reproducible`; .ci/run runs it)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/havrel-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
for side in a b; do
    # Directories of different names and depths, so that a path in the output would show.
    dir=$root/build-repro-$side
    [ $side = b ] && dir=$work/deeper/build-repro-$side
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DHAVREL_BUILD_TESTS=OFF \
        -DHAVREL_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$jobs" --target havrel >/dev/null
    cp "$dir/bin/havrel" "$work/shipped-$side"
    strip -o "$work/stripped-$side" "$dir/bin/havrel"
done
rm -rf "$root/build-repro-a"
status=0
for kind in stripped shipped; do
    if cmp "$work/$kind-a" "$work/$kind-b"; then
        echo "reproducible: two builds give the same $kind binary ($(wc -c <"$work/$kind-a") bytes)"
    else
        echo "reproducible: the two $kind binaries differ" >&2
        status=1
    fi
done
exit $status
