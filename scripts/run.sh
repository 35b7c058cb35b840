#!/usr/bin/env bash
# Sets up the machine, builds Tesvani and runs it with the embedded defaults
# (SQLite database and caches in the data folder; no server to install).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESVANI_BUILD_TESTS=OFF
cmake --build build/release --target tesvani
exec build/release/tesvani "$@"
