#!/usr/bin/env bash
# The public documentation trees the extra question sets ask about, from Debian packages:
#   git.jsonl   git-doc: the program's manual pages in AsciiDoc (/usr/share/doc/git-doc/*.txt)
#   node.jsonl  nodejs-doc: an API reference in Markdown, shipped gzipped; unpacked into
#               $ZORV_DOCS_CACHE/bench-trees/node (default ~/.cache/zorv-docs/bench-trees/node)
# nodejs-doc is downloaded and unpacked, not installed: a machine whose nodejs comes from
# elsewhere ships its own /usr/share/doc/nodejs/api (another version, not gzipped), which the
# package's files would collide with, and the set's answers are those of Debian's version.
# Only the benchmark needs them; no test does. Prints nothing but errors; safe to run again.
set -euo pipefail

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
if [ ! -d /usr/share/doc/git-doc ]; then
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq git-doc >/dev/null
fi

cache="${ZORV_DOCS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv-docs}/bench-trees"
node="$cache/node"
if [ ! -f "$node/.complete" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq nodejs-doc >/dev/null 2>&1) || {
    $sudo_cmd apt-get update -qq
    (cd "$work" && apt-get download -qq nodejs-doc >/dev/null)
  }
  dpkg-deb -x "$work"/nodejs-doc_*.deb "$work/root"
  rm -rf "$node" && mkdir -p "$node"
  for file in "$work"/root/usr/share/doc/nodejs/api/*.md.gz; do
    gzip -dc "$file" > "$node/$(basename "$file" .gz)"
  done
  touch "$node/.complete"
fi
