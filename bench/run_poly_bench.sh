#!/usr/bin/env bash
# Configures and builds the polynomial benchmark in its own build directory (Release, without
# the Python module), then runs it. Usage: bench/run_poly_bench.sh [repetitions] [sections, e.g. 123]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$root/build/bench"
[ -x "$root/.venv/bin/cmake" ] && export PATH="$root/.venv/bin:$PATH"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DORVANE_BUILD_MODULE=OFF -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" --target poly_bench -j "$(nproc)"
"$build_dir/bench/poly_bench" "${1:-3}" "${2:-123}"
