#!/usr/bin/env bash
# Runs the benchmark suite (see bench/run.py --help); takes several minutes.
set -euo pipefail
exec python3 "$(dirname "$0")/run.py" "$@"
