#!/usr/bin/env bash
# Sets up, builds, and runs the demo of the main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
scripts/setup.sh
.venv/bin/python examples/demo.py
