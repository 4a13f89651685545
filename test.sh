#!/usr/bin/env bash
# The whole test suite: installs what is missing (scripts/install-deps),
# builds the default preset and runs every test with CTest. The build's
# output goes to build/default/build.log and is shown only when it fails.
#   ./test.sh [CTEST_ARGS...]   e.g. ./test.sh -L tool
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps
echo "building the default preset (log: build/default/build.log)"
bash scripts/build default --log
exec ctest --preset default "$@"
