#!/usr/bin/env bash
# The public documentation trees the extra question sets ask about, from Debian packages:
#   git.jsonl   git-doc: the program's manual pages in AsciiDoc (/usr/share/doc/git-doc/*.txt)
#   node.jsonl  nodejs-doc: an API reference in Markdown, shipped gzipped; unpacked into
#               $ZORV_DOCS_CACHE/bench-trees/node (default ~/.cache/zorv-docs/bench-trees/node)
# Only the benchmark needs them; no test does. Prints nothing but errors; safe to run again.
set -euo pipefail

packages=()
[ -d /usr/share/doc/git-doc ] || packages+=(git-doc)
[ -d /usr/share/doc/nodejs/api ] || packages+=(nodejs-doc)
if [ ${#packages[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${packages[@]}" >/dev/null
fi

cache="${ZORV_DOCS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorv-docs}/bench-trees"
node="$cache/node"
if [ ! -f "$node/.complete" ]; then
  rm -rf "$node" && mkdir -p "$node"
  for file in /usr/share/doc/nodejs/api/*.md.gz; do
    gzip -dc "$file" > "$node/$(basename "$file" .gz)"
  done
  touch "$node/.complete"
fi
