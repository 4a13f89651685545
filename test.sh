#!/usr/bin/env bash
# The whole test suite: installs what testing needs (scripts/install-deps
# test), builds the default preset with its tests and runs every test with
# CTest. The build's output goes to build/default/build.log and is shown
# only when it fails.
#   ./test.sh [CTEST_ARGS...]   e.g. ./test.sh -L tool
set -euo pipefail
cd "$(dirname "$0")"
# File names cross into the JVM in the locale's encoding: on a machine whose
# locale is unset (POSIX, ASCII only) the JNI test could not even create its
# files with non-ASCII names. The suite runs in a UTF-8 locale.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
bash scripts/install-deps test
echo "building the default preset (log: build/default/build.log)"
bash scripts/build default --log -DQELM_BUILD_TESTS=ON
exec ctest --preset default "$@"
