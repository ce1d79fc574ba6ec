#!/usr/bin/env bash
# Mutation testing of the Python layers: each module is changed in small ways (an operator, a
# constant, a comparison, a dropped statement...), one change at a time, and the tests that
# exercise it are run against each change. A change that no test notices "survives"; the share of
# changes the tests notice ("killed") says how much of the module's behaviour they pin down.
#
#   bash scripts/mutation.sh WHEEL [MODULE...]
#
# MODULE is a path inside the zorv_docs package (default: server mcp _bridge.py). The changes are
# made with cosmic-ray, in place, in a copy of the package installed from WHEEL into a virtual
# environment of its own (build/mutation/venv), never in the work tree. Each module's session is
# kept in build/mutation/MODULE.sqlite: an interrupted run goes on where it stopped, and a new
# wheel starts every session over. Changes inside type annotations are left out (never
# evaluated: no test can notice them), and with MUTATION_SAMPLE=N all but N changes per module,
# drawn at random (a module's tests take a minute, and a module has hundreds of changes); see
# scripts/mutation_session.py. Prints, per module, the changes tested and the share killed; the surviving ones, with
# their diffs, are in build/mutation/MODULE.survivors.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
wheel=$(realpath "$1")
shift
modules=("$@")
[ "${#modules[@]}" -gt 0 ] || modules=(server mcp _bridge.py)
work="$repo/build/mutation"
venv="$work/venv"
mkdir -p "$work"

# The test files that exercise each module, by their full paths (cosmic-ray runs the command
# without a shell).
tests_for() {
  local files
  case "$1" in
    server*) files="test_server_*.py" ;;
    mcp*) files="test_mcp_*.py" ;;
    # The bridge's own tests, then the front ends' that go through it (the quick ones first: -x
    # stops at the first failure).
    _bridge*) files="test_bridge.py test_secrets.py test_module_surface.py test_mcp_tools.py test_mcp_answer.py
                     test_server_disconnect.py test_server_routes.py test_ray_workers.py test_ray_batch.py" ;;
    *) echo "mutation.sh: no tests listed for $1" >&2; exit 2 ;;
  esac
  (cd "$repo/tests/python" && for file in $files; do echo -n "$PWD/$file "; done)
}

# A fresh environment for each new wheel: the sessions hold changes to the package as it was.
if ! cmp -s "$wheel" "$work/wheel" 2>/dev/null; then
  rm -rf "$venv" "$work"/*.sqlite "$work"/*.survivors
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$repo/requirements-dev.txt"
  cp "$wheel" "$work/wheel"
fi
# Installed anew on every run: a run stopped in the middle of a change leaves that change behind.
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps --force-reinstall "$wheel"
package=$("$venv/bin/python" -c 'import os, zorv_docs; print(os.path.dirname(zorv_docs.__file__))')
for module in "${modules[@]}"; do
  [ -e "$package/$module" ] || { echo "mutation.sh: the package has no $module" >&2; exit 2; }
  tests_for "$module" >/dev/null
done

# The tests run from their own directory, as `make test-python` runs them.
cd "$repo/tests/python"
for module in "${modules[@]}"; do
  name=${module%.py}
  config="$work/$name.toml"
  session="$work/$name.sqlite"
  cat >"$config" <<TOML
[cosmic-ray]
module-path = "$package/$module"
timeout = 900.0
excluded-modules = []
test-command = "$venv/bin/python -m pytest -x -q -p no:cacheprovider $(tests_for "$module")"

[cosmic-ray.distributor]
name = "local"
TOML
  if [ ! -e "$session" ]; then
    # The tests must pass on the package as it is, or every change would count as noticed.
    "$venv/bin/python" -m pytest -q -p no:cacheprovider $(tests_for "$module") >/dev/null || {
      echo "mutation.sh: the tests of $module fail without any change: fix them first" >&2; exit 1; }
    "$venv/bin/cosmic-ray" init "$config" "$session"
    "$venv/bin/python" "$repo/scripts/mutation_session.py" narrow "$session" "${MUTATION_SAMPLE:-}"
  fi
  "$venv/bin/cosmic-ray" exec "$config" "$session"
  "$venv/bin/cr-report" "$session" --surviving-only --show-diff >"$work/$name.survivors"
  "$venv/bin/python" "$repo/scripts/mutation_session.py" summary "$session" "$module"
done
