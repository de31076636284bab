#!/usr/bin/env bash
# Formats every C++ source of the tree in place with the project's .clang-format.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
git ls-files -co --exclude-standard -- '*.h' '*.cpp' | grep -v '^build/' | xargs -r clang-format -i
