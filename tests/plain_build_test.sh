#!/usr/bin/env bash
# A user's or packager's plain build: no preset, the compiler's own Release
# optimisation. Warnings must not stop it; the debugger stub is the file whose
# optimised build draws a false warning from GCC 12, so it is the one built.
# Usage: plain_build_test.sh SOURCE_DIR [EXTRA_CMAKE_ARGS...]
set -euo pipefail
src=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVIO_PYTHON=OFF "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
object=$(ninja -C "$dir" -t targets all | grep -o '^[^:]*sim/debug/gdb_stub\.cpp\.o' | head -n 1)
[ -n "$object" ] || { echo "no object for sim/debug/gdb_stub.cpp in the plain build" >&2; exit 1; }
ninja -C "$dir" "$object"
