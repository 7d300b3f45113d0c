#!/usr/bin/env bash
# Installs Kuzu (npm kuzu@0.11.3, an embedded Cypher database whose linux-x64
# binary ships in the package) for the differential query tests, and prints
# the node_modules folder that holds it.
#
# Idempotent and cached: the package lands in $VYR_KUZU_DIR (default
# ~/.cache/vyr-kuzu/0.11.3), outside the build folder, so a fresh build does
# not fetch it again. A half-finished install never counts: npm installs into
# a scratch folder, which is renamed into place once `require("kuzu")` works.
# node and npm come from Debian's nodejs and npm packages when missing.
# Exits non-zero, saying why, when any step fails.
set -euo pipefail

VERSION=0.11.3
DIR=${VYR_KUZU_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vyr-kuzu/$VERSION}

installed() {
  [ -f "$DIR/node_modules/kuzu/package.json" ] &&
    (cd "$DIR" && node -e '
      const fs = require("fs");
      const v = JSON.parse(fs.readFileSync("node_modules/kuzu/package.json", "utf8")).version;
      if (v !== process.argv[1]) process.exit(1);
      require("kuzu");' "$VERSION") >/dev/null 2>&1
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "kuzu_setup: installing nodejs npm" >&2
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm >&2
fi

if ! installed; then
  echo "kuzu_setup: installing kuzu@$VERSION into $DIR" >&2
  mkdir -p "$(dirname "$DIR")"
  scratch=$(mktemp -d "$DIR.tmp.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  echo '{"name": "vyr-kuzu", "private": true}' >"$scratch/package.json"
  npm install --prefix "$scratch" --no-audit --no-fund --loglevel=error "kuzu@$VERSION" >&2
  (cd "$scratch" && node -e 'require("kuzu")') || {
    echo "kuzu_setup: kuzu@$VERSION installed but does not load" >&2
    exit 1
  }
  rm -rf "$DIR"
  mv "$scratch" "$DIR"
  trap - EXIT
  installed || { echo "kuzu_setup: kuzu@$VERSION missing from $DIR after install" >&2; exit 1; }
fi

echo "$DIR/node_modules"
