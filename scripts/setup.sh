#!/usr/bin/env bash
# setup.sh: installs what building and testing the project needs on Debian 12.
#
#   1. Debian packages (apt is skipped entirely when all are installed);
#   2. the project venv .venv with the pinned packages of
#      python_requirements.txt (pip is skipped while the venv matches them).
#
# Safe to run again; a second run only checks. Runs as root, or as a user
# with sudo. Knobs:
#   QVX_SETUP_PYTHON   interpreter for the venv (default: python3 on PATH)
#   QVX_SKIP_APT=1     do not look at Debian packages at all
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

log() { echo "setup: $*" >&2; }
die() { echo "setup: ERROR: $*" >&2; exit 1; }

PACKAGES=(
  g++ cmake ninja-build
  clang libclang-rt-14-dev clang-format
  libboost-serialization-dev libboost-date-time-dev
  libfmt-dev libspdlog-dev libxxhash-dev libgtest-dev libcpu-features-dev
  clickhouse-server clickhouse-client
  python3-venv python3-dev
  valgrind
  locales
)

# --- Debian packages ------------------------------------------------------------

# True when the package is installed. clickhouse-server also counts when only
# its post-install step failed (it tries to start the service, which cannot
# work without an init system); its programs are in place all the same.
pkg_ok() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  case "$status" in
    installed) return 0 ;;
    half-configured|unpacked)
      [ "$1" = clickhouse-server ] && { [ -x /usr/bin/clickhouse-server ] || [ -x /usr/bin/clickhouse ]; } ;;
    *) return 1 ;;
  esac
}

missing_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    pkg_ok "$p" || echo "$p"
  done
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo -n "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

install_packages() {
  local -a missing
  mapfile -t missing < <(missing_packages)
  if [ "${#missing[@]}" -eq 0 ]; then
    log "Debian packages: all ${#PACKAGES[@]} installed, apt skipped"
    return 0
  fi
  log "Debian packages to install: ${missing[*]}"

  # Keep package scripts from starting services (there may be no init system).
  # The marker file is only ours to remove when we made it.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    as_root sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy"
    made_policy=1
  fi

  export DEBIAN_FRONTEND=noninteractive
  local rc=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q || rc=$?
  if [ "$rc" -eq 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends "${missing[@]}" || rc=$?
    if [ "$rc" -ne 0 ]; then
      # A failed post-install step (the ClickHouse service start) leaves the
      # package unconfigured; the check below decides whether that matters.
      log "apt-get install exited $rc; finishing configuration and checking"
      as_root env DEBIAN_FRONTEND=noninteractive dpkg --configure -a || true
    fi
  fi

  if [ "$made_policy" -eq 1 ]; then
    as_root rm -f "$policy"
  fi

  mapfile -t missing < <(missing_packages)
  if [ "${#missing[@]}" -ne 0 ]; then
    die "Debian packages still missing: ${missing[*]}"
  fi
  log "Debian packages: installed"
}

if [ "${QVX_SKIP_APT:-0}" = 1 ]; then
  log "QVX_SKIP_APT=1: Debian packages not checked"
else
  command -v dpkg-query >/dev/null 2>&1 || die "dpkg-query not found: this script is for Debian"
  install_packages
fi

# --- Python venv ------------------------------------------------------------------

PYTHON=${QVX_SETUP_PYTHON:-python3}
command -v "$PYTHON" >/dev/null 2>&1 || die "$PYTHON not found on PATH"
VENV=$ROOT/.venv
REQUIREMENTS=$ROOT/python_requirements.txt
STAMP=$VENV/.qvx-requirements.sha256
[ -f "$REQUIREMENTS" ] || die "missing $REQUIREMENTS"

base_version=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ "$base_version" = 3.11 ] ||
  log "warning: $PYTHON is Python $base_version; the modules will be built for $base_version"

venv_version=""
if [ -x "$VENV/bin/python" ]; then
  venv_version=$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || venv_version=""
fi
if [ -z "$venv_version" ]; then
  log "creating venv $VENV with $PYTHON ($base_version)"
  "$PYTHON" -m venv --clear "$VENV"
  venv_version=$base_version
elif [ "$venv_version" != "$base_version" ]; then
  log "venv is Python $venv_version but $PYTHON is $base_version: recreating it"
  "$PYTHON" -m venv --clear "$VENV"
  venv_version=$base_version
fi

# The stamp binds the requirement pins to the interpreter that installed them.
want_hash=$( { cat "$REQUIREMENTS"; "$VENV/bin/python" -c 'import sys; print(sys.version)'; } | sha256sum | cut -d' ' -f1)
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$want_hash" ]; then
  log "venv: up to date with python_requirements.txt, pip skipped"
else
  log "venv: installing python_requirements.txt"
  PIP_NO_INPUT=1 "$VENV/bin/python" -m pip install --disable-pip-version-check -q \
    -r "$REQUIREMENTS"
  echo "$want_hash" > "$STAMP"
  log "venv: ready"
fi
