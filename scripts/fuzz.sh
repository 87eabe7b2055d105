#!/usr/bin/env bash
# Builds the fuzz target of the LP and QPLIB readers with clang, libFuzzer and the address and
# undefined-behaviour sanitizers, and runs it; arguments go to libFuzzer, e.g.
#   scripts/fuzz.sh -runs=1000000 -jobs=2 -workers=2
# The corpus grows in build/fuzz/corpus, seeded from tests/fuzz/corpus; findings are written as
# crash-*, timeout-* or oom-* files in build/fuzz/findings. Run scripts/setup.sh once first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=build/fuzz
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_MODULE=OFF -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
.venv/bin/cmake --build "$build" --target loader_fuzz
mkdir -p "$build/corpus" "$build/findings"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_OPTIONS="${ASAN_OPTIONS:-external_symbolizer_path=$symbolizer}"; fi
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
exec "$build/tests/fuzz/loader_fuzz" -dict=tests/fuzz/loader.dict -timeout=20 -rss_limit_mb=4096 \
  -max_len=4096 -artifact_prefix="$build/findings/" "$@" "$build/corpus" tests/fuzz/corpus
