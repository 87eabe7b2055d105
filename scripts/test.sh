#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests through ctest, then pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
build_dir=$(ls -d build/cp313-* | head -n 1)
.venv/bin/ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
# The test processes hand each other the rewritten test modules through the bytecode cache.
env -u PYTHONDONTWRITEBYTECODE .venv/bin/python -m pytest -q -n auto --dist loadgroup "$@"
