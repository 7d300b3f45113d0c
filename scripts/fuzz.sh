#!/usr/bin/env bash
# Builds the libFuzzer targets with the libraries instrumented (clang,
# -DVYR_FUZZ=ON) and runs each for the given time with its seeds and
# dictionary, one after another.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 s, every target)
#
# Each target grows its own corpus under build-fuzz/corpus/TARGET (the seeds
# in fuzz/seeds are read, never written) and leaves its log beside it as
# TARGET.log; a finding is written as build-fuzz/findings/TARGET/crash-*,
# and the script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
shift || true
ALL=(graph_file_fuzz json_fuzz query_parse_fuzz query_exec_fuzz extract_page_fuzz extract_paths_fuzz)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

BUILD=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_FUZZ=ON \
  -DVYR_PYTHON=OFF -DVYR_TESTS=OFF -DVYR_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" "${TARGETS[@]}"

seeds_of() {
  case "$1" in
    graph_file_fuzz) echo fuzz/seeds/graph ;;
    json_fuzz) echo fuzz/seeds/json ;;
    query_parse_fuzz) echo fuzz/seeds/query ;;
    query_exec_fuzz) echo fuzz/seeds/query_exec ;;
    extract_page_fuzz) echo fuzz/seeds/extract ;;
    # The tokenizer's corner cases, the source pages, and the real shop pages
    # when the shared corpus is beside the checkout.
    extract_paths_fuzz) echo fuzz/seeds/extract_paths fuzz/seeds/extract $(ls -d ../shared/corpus 2>/dev/null) ;;
    *) echo "unknown target $1" >&2; exit 2 ;;
  esac
}

status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$corpus" "$findings"
  read -ra seeds <<<"$(seeds_of "$t")"
  args=("$corpus" "${seeds[@]}" -max_total_time="$SECONDS_EACH" -artifact_prefix="$findings/"
        -print_final_stats=1)
  case "$t" in
    query_parse_fuzz | query_exec_fuzz) args+=(-dict=fuzz/query.dict) ;;
    json_fuzz) args+=(-dict=fuzz/json.dict) ;;
    # Real pages run to megabytes; cut to 32 KiB they keep their markup
    # variety and the target runs many times faster.
    extract_paths_fuzz) args+=(-dict=fuzz/html.dict -max_len=32768) ;;
  esac
  echo "== $t: ${SECONDS_EACH}s"
  # The HTML parser library makes one known, harmless report (tests/asan.supp).
  if ASAN_OPTIONS="suppressions=$PWD/tests/asan.supp:detect_leaks=1" UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$t" "${args[@]}" >"$BUILD/corpus/$t.log" 2>&1; then
    grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units|cov:" "$BUILD/corpus/$t.log" | tail -2
    grep -E "^extract_paths:" "$BUILD/corpus/$t.log" | tail -1 || true
  else
    echo "$t: FINDING (see $BUILD/corpus/$t.log and $findings/)"
    tail -30 "$BUILD/corpus/$t.log"
    status=1
  fi
done
exit $status
