#!/usr/bin/env bash
# The public documentation trees the extra question sets ask about, from Debian packages:
#   git.jsonl   git-doc: the program's manual pages in AsciiDoc (/usr/share/doc/git-doc/*.txt)
#   node.jsonl  nodejs-doc: an API reference in Markdown, shipped gzipped; unpacked into
#               $ZORV_DOCS_CACHE/bench-trees/node (default ~/.cache/zorv-docs/bench-trees/node)
#   python.jsonl python3.11-doc: the language's manual in reStructuredText (the rendered pages'
#               _sources), copied into $ZORV_DOCS_CACHE/bench-trees/python
# nodejs-doc and python3.11-doc are downloaded and unpacked, not installed: a machine whose nodejs
# comes from elsewhere ships its own /usr/share/doc/nodejs/api (another version, not gzipped), which
# the package's files would collide with, and the sets' answers are those of Debian's versions.
# Only the benchmark needs them; no test does. Prints nothing but errors; safe to run again.
set -euo pipefail

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
if [ ! -d /usr/share/doc/git-doc ]; then
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq git-doc >/dev/null
fi

cache="${ZORV_DOCS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv-docs}/bench-trees"

# unpacked PACKAGE: the package's files under a temporary root (downloaded, not installed); prints
# the root.
unpacked() {
  local work
  work="$(mktemp -d)"
  (cd "$work" && apt-get download -qq "$1" >/dev/null 2>&1) || {
    $sudo_cmd apt-get update -qq >/dev/null
    (cd "$work" && apt-get download -qq "$1" >/dev/null)
  }
  dpkg-deb -x "$work"/"$1"_*.deb "$work/root"
  echo "$work"
}

node="$cache/node"
if [ ! -f "$node/.complete" ]; then
  work="$(unpacked nodejs-doc)"
  rm -rf "$node" && mkdir -p "$node"
  for file in "$work"/root/usr/share/doc/nodejs/api/*.md.gz; do
    gzip -dc "$file" > "$node/$(basename "$file" .gz)"
  done
  rm -rf "$work"
  touch "$node/.complete"
fi

# python3.11-doc: the rendered manual, with its reStructuredText sources beside it in _sources;
# the sources are the tree.
python="$cache/python"
if [ ! -f "$python/.complete" ]; then
  work="$(unpacked python3.11-doc)"
  rm -rf "$python" && mkdir -p "$cache"
  cp -r "$work"/root/usr/share/doc/python3.11/html/_sources "$python"
  rm -rf "$work"
  touch "$python/.complete"
fi
