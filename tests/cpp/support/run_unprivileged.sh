#!/bin/sh
# Runs a GoogleTest program's tests that check what file permissions forbid, as a user they bind.
# Permissions do not bind the superuser, so those tests skip when run as root (as CI runs); started
# as root, this runs them as nobody (setpriv), from a copy of the program in a scratch directory of
# nobody's own (the build tree may sit where nobody cannot reach). It fails unless exactly EXPECTED
# tests ran and passed, so that a skip, or a filter that matches nothing, cannot pass in silence.
#
#   run_unprivileged.sh EXPECTED PROGRAM --gtest_filter=...
set -eu
expected=$1
program=$2
shift 2
scratch=$(mktemp -d /tmp/zorv-unprivileged-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
as_user=""
if [ "$(id -u)" -eq 0 ]; then
  cp "$program" "$scratch/"
  program="$scratch/$(basename "$program")"
  chown -R 65534:65534 "$scratch"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"
fi
status=0
TMPDIR=$scratch $as_user "$program" "$@" >"$scratch/output" 2>&1 || status=$?
cat "$scratch/output"
if [ "$status" -ne 0 ]; then exit "$status"; fi
if grep -q '^\[  SKIPPED \]' "$scratch/output"; then
  echo "run_unprivileged.sh: a test skipped where it should have run" >&2
  exit 1
fi
if ! grep -q "^\[  PASSED  \] $expected tests\?\.$" "$scratch/output"; then
  echo "run_unprivileged.sh: expected $expected tests to run and pass" >&2
  exit 1
fi
