#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the C++ tests (plain and
# under ASan+UBSan) through ctest and the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Kuzu for the query oracle (tests/python/test_oracle.py); a failed install
# fails here, unless VYR_ORACLE_OFFLINE=1 lets the oracle tests skip.
if KUZU_MODULES=$(bash scripts/kuzu_setup.sh); then
  export VYR_KUZU_NODE_MODULES="$KUZU_MODULES"
elif [ "${VYR_ORACLE_OFFLINE:-}" != 1 ]; then
  echo "test.sh: Kuzu could not be installed (VYR_ORACLE_OFFLINE=1 skips the oracle tests)" >&2
  exit 1
fi

PY=/usr/bin/python3
JOBS=$(nproc)

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$PY >/dev/null
ninja -C build -j"$JOBS"

echo "== C++ tests"
ctest --test-dir build --output-on-failure -j"$JOBS"

echo "== Python tests"
PYTHONPATH="$PWD/build/python" VYR_TOOL="$PWD/build/bin/vyr" $PY -m pytest -q tests/python

echo "== Install into a fresh virtual environment, twice"
# The wheel is built from the test build above (VYR_BUILD_DIR), so this
# step only packs and installs. The second install goes into a new venv
# after the first is removed, as a user who recreates a venv does: the
# build folder's cache then names an interpreter that is gone.
VENV=build/venv
OLD_VENV=build/venv-old
rm -rf "$VENV" "$OLD_VENV"
start=$(date +%s%N)
install_into() {
  VYR_BUILD_DIR="$PWD/build" "$1/bin/pip" install -q --no-build-isolation --no-cache-dir . >/dev/null
  # The backend configured the build for the interpreter running the install.
  grep -qx "Python3_EXECUTABLE:[A-Z]*=$PWD/$1/bin/python[0-9.]*" build/CMakeCache.txt
  (cd "$1" && bin/python -c 'import sys, vyr; assert vyr.__file__.startswith(sys.prefix), vyr.__file__' &&
    bin/vyr --help >/dev/null)
}
$PY -m venv "$OLD_VENV"
install_into "$OLD_VENV"
rm -rf "$OLD_VENV"
# The second venv sees the system's packages, as the README's scaling
# section makes it for Dask (a Debian package): shards run from the
# installed vyr, not from the build folder.
$PY -m venv --system-site-packages "$VENV"
install_into "$VENV"
echo "installed and imported twice in $(( ($(date +%s%N) - start) / 1000000 )) ms"
(cd "$VENV" && bin/python -c 'import sys, vyr, vyr_shards; assert vyr_shards.__file__.startswith(sys.prefix)' &&
  bin/python ../../examples/shards_example.py shards-example >shards-example.txt)
grep -q "^shard 0: " "$VENV/shards-example.txt"
if $PY -m mypy --version >/dev/null 2>&1; then
  $PY -m mypy --strict --no-incremental --python-executable "$VENV/bin/python" tests/typing/use_vyr.py
  # The stubs must also reject wrong uses: one error per marked line.
  errors=$($PY -m mypy --strict --no-incremental --python-executable "$VENV/bin/python" tests/typing/misuse_vyr.py |
    grep -c ': error:' || true)
  expected=$(grep -c '# error:' tests/typing/misuse_vyr.py)
  if [ "$errors" != "$expected" ]; then
    echo "mypy found $errors errors in tests/typing/misuse_vyr.py, expected $expected" >&2
    exit 1
  fi
fi

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_SANITIZE=ON \
  -DVYR_PYTHON=OFF -DVYR_BENCH=OFF -DPython3_EXECUTABLE=$PY >/dev/null
ninja -C build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:suppressions="$PWD/tests/asan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"
