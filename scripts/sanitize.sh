#!/usr/bin/env bash
# Builds a separate, checked tree and runs every test in it: assertions on (no NDEBUG,
# _GLIBCXX_ASSERTIONS), AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow
# included), and the polynomial storage on the C library's allocator so that AddressSanitizer sees
# it (mimalloc, opened privately, would hide it). ctest runs with leak detection, pytest with the
# sanitizer runtime preloaded into the interpreter. Fails on a failing test or on any report.
#
# The tree lives apart from the test command's: the build in build/sanitize/cmake, the module in
# the venv build/sanitize/venv, the reports in build/sanitize/reports (one file per reporting
# process, kept until the next run). build/cp313-* and .venv are not touched. Arguments go to
# pytest. Jobs: CMAKE_BUILD_PARALLEL_LEVEL (default 3), for the build and for ctest.
#
# clang builds the tree: its runtime carries both sanitizers, so that every report of a process,
# a child interpreter's included, lands in the one report file (GCC's separate UBSan runtime
# writes to stderr only, where a passing test's output is dropped). -O1 and line tables keep the
# build short and the reports readable.
#
# What the sanitizers cannot follow, and how this run meets it:
# - A child forked from a process whose other threads are inside the sanitizer's allocator can
#   wait for ever on the allocator's lock, which no thread of the child will release. The tests
#   that fork a multi-threaded process (the worker pool's and the runtime's fork tests) are skipped
#   here, marked `sanitizer_limit` in pytest and by ORVANE_SANITIZE in C++; they run in the test
#   command and in a build with assertions alone.
# - A child interpreter under an address-space limit (RLIMIT_AS, as the out-of-memory tests and the
#   client's and QPLIB reader's bounded tests set, through run_child_python's memory_limit or by
#   hand) carries the preloaded runtime, whose allocator, quarantine and threads' fake stacks need
#   room that the limit does not leave: the child ends with the sanitizer's own out-of-memory report
#   instead of the MemoryError or bounded failure under test. Those tests are skipped here, marked
#   `sanitizer_limit` (support.child_interpreter.memory_limited); they run in the test command.
# - ThreadSanitizer is not part of this run: it cannot follow a fork of a multi-threaded process
#   either, and an interpreter not built for it reports races inside CPython and numpy.
# - Leak detection is off for pytest: the interpreter keeps its objects at exit by design.
# - Code that is not instrumented (CPython, numpy, gurobipy's library) is checked only where it
#   calls the C library's memory functions, which AddressSanitizer intercepts.
# - The Ctrl-C tests send SIGINT to child interpreters, which inherit an ignored SIGINT (as a
#   command started with `&` from a script gets it) and then cannot be interrupted: run the script
#   from a terminal or anywhere else SIGINT is not ignored, as for the test command.
# - The tree has no type stub: the stub generator would load the module into an interpreter
#   without the runtime preloaded. The stub's tests (tests/python/test_typing.py) are skipped.
# - scripts/ubsan.supp lists the reports suppressed, each a fault in a Debian package's header.
# - The Gurobi stand-in is built without clang's function-type check: it plays an uninstrumented C
#   library whose handle types are its own (tests/cpp/client/gurobi/CMakeLists.txt).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tree=$root/build/sanitize
venv=$tree/venv
reports=$tree/reports
clang=clang++-16
started=$SECONDS

# --- Build ---------------------------------------------------------------------------------------
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
ORVANE_VENV=$venv ORVANE_BUILD_DIR=$tree/cmake scripts/setup.sh \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.CMAKE_CXX_COMPILER=$clang \
  --config-settings="cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  --config-settings=cmake.define.ORVANE_ASSERTIONS=ON \
  --config-settings=cmake.define.ORVANE_SANITIZE=ON \
  --config-settings=cmake.define.ORVANE_SYSTEM_ALLOCATOR=ON
echo "sanitize: built in $((SECONDS - started)) s"

# --- Run -----------------------------------------------------------------------------------------
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || command -v addr2line)
common="log_path=$reports/report:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$root/scripts/ubsan.supp"
export ORVANE_UNDER_SANITIZERS=1
failed=0

ctest_started=$SECONDS
ASAN_OPTIONS="$common:detect_leaks=1" \
  "$venv/bin/ctest" --test-dir "$tree/cmake" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL" || failed=1
echo "sanitize: ctest took $((SECONDS - ctest_started)) s"

# The interpreter is not linked with the runtime, so it is preloaded, and libstdc++ with it: the
# runtime looks up the C++ functions it intercepts (__cxa_throw) when it starts, before the module
# would load libstdc++. PYTHONMALLOC=malloc hands Python's own objects to AddressSanitizer too.
pytest_started=$SECONDS
runtime="$("$clang" -print-file-name=libclang_rt.asan-x86_64.so) $("$clang" -print-file-name=libstdc++.so)"
LD_PRELOAD=$runtime PYTHONMALLOC=malloc ASAN_OPTIONS="$common:detect_leaks=0" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || failed=1
echo "sanitize: pytest took $((SECONDS - pytest_started)) s"

# --- Reports -------------------------------------------------------------------------------------
shopt -s nullglob
found=("$reports"/report.*)
for report in "${found[@]}"; do
  echo "=== $report"
  cat "$report"
done
if ((${#found[@]})); then
  echo "sanitize: ${#found[@]} process(es) reported" >&2
  failed=1
fi
echo "sanitize: $((SECONDS - started)) s in all"
if ((failed)); then
  echo "sanitize: FAILED" >&2
  exit 1
fi
echo "sanitize: clean"
