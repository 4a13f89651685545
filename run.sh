#!/usr/bin/env bash
# The main job: installs what building it and running it need
# (scripts/install-deps run), builds the default preset (without the test
# suite, the first time: ./test.sh adds it) and takes stock of a sample
# offline cache with qelm-cache.
# The build's output goes to build/default/build.log and is shown only when
# the build fails, so what this prints is the demo.
#   ./run.sh [DIR]   DIR: a real cache directory instead of the sample (read only)
set -euo pipefail
dir=${1:-}
# DIR is taken relative to where the command was given, not to the tree.
if [ -n "$dir" ] && [ "${dir#/}" = "$dir" ]; then dir=$PWD/$dir; fi
cd "$(dirname "$0")"
bash scripts/install-deps run
settings=()
[ -f build/default/CMakeCache.txt ] || settings=(-DQELM_BUILD_TESTS=OFF)
bash scripts/build default --log "${settings[@]}"
exec bash scripts/demo build/default ${dir:+"$dir"}
