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

# The held-out sets' trees. vim-runtime: Vim's help files (its own markup: *tags*, |links|,
# option headers), downloaded and unpacked like the two above. pytest and black: the docs
# folders of their source distributions on PyPI, pinned by version and SHA-256.
vim="$cache/vim"
if [ ! -f "$vim/.complete" ]; then
  work="$(unpacked vim-runtime)"
  rm -rf "$vim" && mkdir -p "$cache"
  cp -r "$work"/root/usr/share/vim/vim90/doc "$vim"
  rm -f "$vim/tags"
  rm -rf "$work"
  touch "$vim/.complete"
fi

# sdist_docs NAME URL SHA256 INNER: the INNER folder of a source distribution, as $cache/NAME.
sdist_docs() {
  local target="$cache/$1" work
  [ -f "$target/.complete" ] && return 0
  work="$(mktemp -d)"
  curl -fsSL -o "$work/sdist.tar.gz" "$2"
  echo "$3  $work/sdist.tar.gz" | sha256sum --check --quiet
  tar -xzf "$work/sdist.tar.gz" -C "$work"
  rm -rf "$target" && mkdir -p "$cache"
  cp -r "$work/$4" "$target"
  rm -rf "$work"
  touch "$target/.complete"
}
sdist_docs pytest \
  https://files.pythonhosted.org/packages/79/42/bb4641652e58dedeac2ec51abc1f8cae4fee4ec63899a0999016229a0f2a/pytest-9.2.0.tar.gz \
  97c4f3b1f3c7414aa36465e09b8220f1d03627993bd51b1282e193753c80557b pytest-9.2.0/doc/en
sdist_docs black \
  https://files.pythonhosted.org/packages/ae/75/6e8df782e8cb88333caac12ec491cd45e350acb6829d6287015fa0f2257e/black-26.12.0.tar.gz \
  2b60cd9e63f3d3e792766392fcefc6319a5d061d087a923e4d794df908c53824 black-26.12.0/docs
