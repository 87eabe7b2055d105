#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests through ctest beside pytest. Either's
# failure fails the command; ctest's report follows pytest's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
build_dir=$(ls -d build/cp313-* | head -n 1)
# ctest runs beside pytest rather than before it: both leave processors idle (ctest's processes
# start and end, pytest's wait on their children and sockets), and on two cores ctest then costs
# next to nothing of the wall time.
ctest_log=$(mktemp)
ctest_pid=""
trap '[ -n "$ctest_pid" ] && kill "$ctest_pid" 2>/dev/null; rm -f "$ctest_log"' EXIT
# A command put in the background ignores Ctrl-C unless it says otherwise; ctest keeps the default,
# so that Ctrl-C ends it with pytest.
(trap - INT QUIT; exec .venv/bin/ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)") >"$ctest_log" 2>&1 &
ctest_pid=$!
# The test processes hand each other the rewritten test modules through the bytecode cache.
pytest_status=0
env -u PYTHONDONTWRITEBYTECODE .venv/bin/python -m pytest -q -n auto --dist loadgroup "$@" || pytest_status=$?
ctest_status=0
wait "$ctest_pid" || ctest_status=$?
ctest_pid=""
cat "$ctest_log"
if ((ctest_status != 0)); then
  echo "test: ctest failed (exit status $ctest_status)" >&2
fi
if ((pytest_status != 0)); then
  exit "$pytest_status"
fi
exit "$ctest_status"
