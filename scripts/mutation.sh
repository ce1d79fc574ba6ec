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
# wheel starts every session over. With MUTATION_SAMPLE=N only N changes per module, drawn at
# random, are tested (a module's tests take a minute or two, and a module has hundreds of
# changes). Prints, per module, the changes tested and the share killed; the surviving ones, with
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

# The tests that exercise each module, run from tests/python.
tests_for() {
  case "$1" in
    server*) echo "test_server_*.py" ;;
    mcp*) echo "test_mcp_*.py" ;;
    *) echo "test_answer_run.py test_module_surface.py test_limits.py test_private_bindings.py test_batch.py" \
            "test_batch_resume.py test_concurrency.py test_connections.py test_ray_batch.py test_ray_workers.py" ;;
  esac
}

# A fresh environment for each new wheel: the sessions hold changes to the package as it was.
if ! cmp -s "$wheel" "$work/wheel" 2>/dev/null; then
  rm -rf "$venv" "$work"/*.sqlite "$work"/*.report
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$repo/requirements-dev.txt"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps "$wheel"
  cp "$wheel" "$work/wheel"
fi
package=$("$venv/bin/python" -c 'import os, zorv_docs; print(os.path.dirname(zorv_docs.__file__))')
for module in "${modules[@]}"; do
  [ -e "$package/$module" ] || { echo "mutation.sh: the package has no $module" >&2; exit 2; }
done

for module in "${modules[@]}"; do
  name=${module%.py}
  config="$work/$name.toml"
  session="$work/$name.sqlite"
  cat >"$config" <<TOML
[cosmic-ray]
module-path = "$package/$module"
timeout = 900.0
excluded-modules = []
test-command = "cd $repo/tests/python && $venv/bin/python -m pytest -x -q -p no:cacheprovider $(tests_for "$module")"

[cosmic-ray.distributor]
name = "local"
TOML
  if [ ! -e "$session" ]; then
    "$venv/bin/cosmic-ray" init "$config" "$session"
    "$venv/bin/cosmic-ray" baseline "$config" >/dev/null || {
      rm -f "$session"; echo "mutation.sh: the tests of $module fail without any change: fix them first" >&2; exit 1; }
    [ -z "${MUTATION_SAMPLE:-}" ] || "$venv/bin/python" - "$session" "$MUTATION_SAMPLE" <<'PY'
import random, sys
from cosmic_ray.work_db import WorkDB, use_db
from cosmic_ray.work_item import WorkerOutcome, WorkResult
with use_db(sys.argv[1], WorkDB.Mode.open) as db:
    items = sorted(db.pending_work_items, key=lambda item: item.job_id)
    random.Random(41).shuffle(items)
    for item in items[int(sys.argv[2]):]:
        db.set_result(item.job_id, WorkResult(worker_outcome=WorkerOutcome.SKIPPED, output="not in the sample"))
PY
  fi
  "$venv/bin/cosmic-ray" exec "$config" "$session"
  "$venv/bin/cr-report" "$session" --surviving-only --show-diff >"$work/$name.survivors"
  "$venv/bin/python" - "$session" "$module" <<'PY'
import sys
from cosmic_ray.work_db import WorkDB, use_db
from cosmic_ray.work_item import WorkerOutcome
with use_db(sys.argv[1], WorkDB.Mode.open) as db:
    total = db.num_work_items
    tested = [result for _, result in db.results if result.worker_outcome != WorkerOutcome.SKIPPED]
killed = sum(result.is_killed for result in tested)
share = f"{100 * killed / len(tested):.1f} %" if tested else "-"
print(f"{sys.argv[2]}: {len(tested)} of {total} changes tested, {killed} killed ({share}), "
      f"{len(tested) - killed} surviving")
PY
done
