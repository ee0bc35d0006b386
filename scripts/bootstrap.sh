#!/usr/bin/env bash
# Installs what the build and the tests need, only when it is missing, and
# creates .venv from CPython 3.12 or newer. Prints nothing when all is present.
#   scripts/bootstrap.sh          build and test needs
#   scripts/bootstrap.sh bench    also the benchmark peers
#   scripts/bootstrap.sh test     also clang, for the tests' compile check
#   scripts/bootstrap.sh fuzz     also clang and its fuzzing runtime
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(g++ make cmake ninja-build pkg-config libabsl-dev libzstd-dev zlib1g-dev libisal-dev
      libroaring-dev uuid-dev libhowardhinnant-date-dev libicu-dev libcurl4-openssl-dev libgtest-dev)
if [ "${1:-}" = bench ]; then
  pkgs+=(libbenchmark-dev libhnswlib-dev libsqlite3-dev rapidjson-dev libsimdjson-dev valgrind)
fi
if [ "${1:-}" = test ]; then
  pkgs+=(clang)
fi
# libclang-rt-dev follows the default clang's version, whichever the release.
if [ "${1:-}" = fuzz ]; then
  pkgs+=(clang libclang-rt-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

py_ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; }
find_python() {
  if [ -n "${MORVANE_PYTHON:-}" ] && py_ok "$MORVANE_PYTHON"; then echo "$MORVANE_PYTHON"; return; fi
  local c
  for c in $(ls -d /root/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
    py_ok "$c" && { echo "$c"; return; }
  done
  for c in python3.12 python3.13 python3; do
    if command -v "$c" >/dev/null 2>&1 && py_ok "$(command -v "$c")"; then command -v "$c"; return; fi
  done
  echo "bootstrap: no CPython 3.12 or newer found (set MORVANE_PYTHON)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ] || ! py_ok .venv/bin/python; then
  rm -rf .venv
  "$(find_python)" -m venv .venv
fi
if ! .venv/bin/python -c 'import pytest' >/dev/null 2>&1; then
  if ! .venv/bin/python -m pip install -q pytest pytest-xdist >/dev/null 2>&1; then
    # No package index: borrow Debian's pure-Python pytest.
    dpkg -s python3-pytest >/dev/null 2>&1 || { apt-get update -qq; apt-get install -y -qq python3-pytest >/dev/null; }
    site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    for m in pytest _pytest pluggy iniconfig packaging attr py.py; do
      [ -e "/usr/lib/python3/dist-packages/$m" ] && ln -sf "/usr/lib/python3/dist-packages/$m" "$site/$m"
    done
  fi
fi
# pytest-xdist spreads the Python suite over the cores; without it (no package
# index, Debian's pytest borrowed above) the suite runs in one process.
if ! .venv/bin/python -c 'import xdist' >/dev/null 2>&1; then
  .venv/bin/python -m pip install -q pytest-xdist >/dev/null 2>&1 ||
    echo "bootstrap: pytest-xdist could not be installed; the Python tests will run in one process" >&2
fi
# The object-store tests run against a local S3 server (moto) that checks
# request signatures.
if ! .venv/bin/python -c 'import moto.server, boto3' >/dev/null 2>&1; then
  .venv/bin/python -m pip install -q 'moto[server]' >/dev/null 2>&1 ||
    echo "bootstrap: moto[server] could not be installed; the object-store tests will be skipped" >&2
fi
if [ "${1:-}" = bench ]; then
  .venv/bin/python -c 'import hnswlib, numpy, scipy' >/dev/null 2>&1 || .venv/bin/python -m pip install -q numpy scipy hnswlib >/dev/null 2>&1 || true
  .venv/bin/python -c 'import duckdb' >/dev/null 2>&1 || .venv/bin/python -m pip install -q duckdb >/dev/null 2>&1 || true
  .venv/bin/python -c 'import kuzu, networkx' >/dev/null 2>&1 || .venv/bin/python -m pip install -q kuzu networkx >/dev/null 2>&1 || true
fi
