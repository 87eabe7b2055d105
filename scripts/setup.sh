#!/usr/bin/env bash
# Prepares this checkout on a fresh Debian machine and builds the module, with its test hooks and
# the C++ tests, into .venv: Debian packages (only those missing), a Python 3.13 venv, pinned Python
# packages, and an incremental build (the build directory is kept, so a second run rebuilds only
# what changed).
# A separate build, such as scripts/sanitize.sh makes, names its venv in ORVANE_VENV and its build
# directory in ORVANE_BUILD_DIR (both relative to the checkout) and passes further pip options,
# e.g. --config-settings=cmake.define.NAME=VALUE, as arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv=$(realpath -m "${ORVANE_VENV:-.venv}")
build_dir=${ORVANE_BUILD_DIR:-"build/{wheel_tag}"}

# --- Debian packages -------------------------------------------------------------------------
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/debian-packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Python 3.13 venv --------------------------------------------------------------------------
find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  local candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "setup: python3.13 not found on PATH or under pyenv" >&2
  return 1
}
if [ ! -x "$venv/bin/python" ]; then
  python=$(find_python)
  "$python" -m venv "$venv"
fi
stamp=$venv/.requirements.stamp
# What the build reads (the build backend, the compilers' driver, numpy and typing_extensions for
# the stub that imports the module, gurobipy's library for the C++ tests' configuration) installs
# first; the other packages (tests, benchmarks, demo) install while the module compiles.
build_packages='^(scikit-build-core|nanobind|cmake|ninja|numpy|typing_extensions|gurobipy)=='
rest_pid=""
if ! cmp -s requirements-dev.txt "$stamp" 2>/dev/null; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  mapfile -t first < <(grep -E "$build_packages" requirements-dev.txt)
  "$venv/bin/python" -m pip install -q "${first[@]}"
  rest_log=$venv/.requirements.log
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt >"$rest_log" 2>&1 &
  rest_pid=$!
  trap '[ -n "$rest_pid" ] && kill "$rest_pid" 2>/dev/null || true' EXIT
fi

# --- Build -------------------------------------------------------------------------------------
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export PATH="$venv/bin:$PATH"
# A test build: the C++ tests and the module's test hooks (orvane._testing), which a plain
# `pip install .` leaves out, in a build directory of its own that later runs reuse.
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
  --config-settings=build-dir="$build_dir" \
  --config-settings=cmake.define.ORVANE_BUILD_TESTS=ON \
  --config-settings=cmake.define.ORVANE_BUILD_TEST_HOOKS=ON "$@" .

if [ -n "$rest_pid" ]; then
  pid=$rest_pid
  rest_pid=""
  if ! wait "$pid"; then
    cat "$rest_log" >&2
    echo "setup: installing requirements-dev.txt failed" >&2
    exit 1
  fi
  cp requirements-dev.txt "$stamp"
fi
