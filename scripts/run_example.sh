#!/usr/bin/env bash
# The main job on the bundled example data: installs what is missing, builds
# the module, builds a graph from examples/pages and runs example queries.
#
# An existing build folder (the test build, build/, or VYR_BUILD_DIR) is
# used as it is configured: configuring it again with other options would
# rebuild the whole project. Only the module is built, with ninja's
# progress shown on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
BUILD=${VYR_BUILD_DIR:-$PWD/build}
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "== configuring $BUILD (first run only)" >&2
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
fi
echo "== building the module in $BUILD (quick when it is up to date)" >&2
ninja -C "$BUILD" vyr_python >&2
PYTHONPATH="$BUILD/python" /usr/bin/python3 examples/run_example.py "$@"
