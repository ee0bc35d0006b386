#!/usr/bin/env bash
# Runs the Python suite against the module a build folder holds:
#   scripts/run_python_tests.sh BUILD_DIR JOBS [pytest options]
# The tests marked "alone" (they time how soon a call reacts to a signal, in
# processor or wall time, which other work on the machine skews) run last,
# in one process of their own. The rest are spread over JOBS processes by
# pytest-xdist when the bootstrap could install it, else run in this one.
# The options (e.g. --road-check=quick) apply to both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1 jobs=$2
shift 2
export PYTHONPATH=$build/python
PY=.venv/bin/python
spread=()
if [ "$jobs" -gt 1 ] && $PY -c 'import xdist' >/dev/null 2>&1; then
  spread=(-n "$jobs")
fi
# Exit 5 is pytest's "no test collected": a selection that leaves one of the
# two runs empty is no failure.
$PY -m pytest -q "${spread[@]}" -m "not alone" "$@" tests/python
rc=$?; [ $rc -eq 5 ] && rc=0
$PY -m pytest -q -m alone "$@" tests/python
rc2=$?; [ $rc2 -eq 5 ] && rc2=0
[ $rc -ne 0 ] && exit $rc
exit $rc2
