#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git python3 ca-certificates openssl
  libcli11-dev libtomlplusplus-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libsqlite3-dev libdeflate-dev libzstd-dev libcpp-httplib-dev libfmt-dev
  libvectorscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tar gzip zstd bash-completion ccache
  dpkg-dev binutils  # release packages: dpkg-shlibdeps, objcopy
  chromium  # the browser of the end-to-end login test
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
