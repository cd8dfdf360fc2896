#!/usr/bin/env bash
# Builds the release files of one version:
#   dist/wyrl_<version>_linux_<arch>.tar.gz   one folder wyrl_<version>_linux_<arch>/ holding
#                                             wyrl, README.md, LICENSE, completions/
#   dist/wyrl_<version>_<debian arch>.deb     the same, installed under /usr (CPack); its
#                                             dependencies read from the binary (dpkg-shlibdeps)
#   dist/checksums.txt                        "<sha256>  <file>" for both (what the updater reads)
#   dist/checksums.txt.sig                    with WYRL_SIGNING_KEY: Ed25519 signature of checksums.txt
#
# Usage: scripts/package.sh <version>        (a release number such as 1.4.0, no leading "v")
#
# The version is stamped into the finished binary (the .wyrl_version section)
# rather than compiled in, so one Release build serves every version and the
# packaged binary is byte for byte the one that was built and tested, apart
# from those bytes.
#
# Environment:
#   WYRL_PACKAGE_BINARY   package this already built binary instead of building
#                         a Release one in build-release/
#   WYRL_PACKAGE_CMAKE_ARGS  extra arguments for the Release configure step (for
#                         example -DWYRL_DEFAULT_API_URL=... -DWYRL_UPDATE_PUBLIC_KEY=...)
#   WYRL_DIST_DIR         output directory (default: dist)
#   WYRL_PACKAGE_MAINTAINER  Maintainer field of the .deb, "Name <address>"
#                         (default: DEBFULLNAME and DEBEMAIL, else git's user.name
#                         and user.email)
#   WYRL_SIGNING_KEY      Ed25519 private key (PEM) to sign checksums.txt with
set -euo pipefail
cd "$(dirname "$0")/.."

version="${1:-}"
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]; then
  echo "usage: scripts/package.sh <version>   (for example 1.4.0; got '${version}')" >&2
  exit 2
fi
for tool in objcopy cmake cpack tar sha256sum dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is required" >&2; exit 1; }
done

maintainer="${WYRL_PACKAGE_MAINTAINER:-}"
if [ -z "$maintainer" ]; then
  name="${DEBFULLNAME:-$(git config user.name 2>/dev/null || true)}"
  email="${DEBEMAIL:-$(git config user.email 2>/dev/null || true)}"
  if [ -n "$name" ] && [ -n "$email" ]; then maintainer="$name <$email>"; fi
fi
if ! [[ "$maintainer" =~ ^[^\<\>]*[^\<\>\ ]\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]]; then
  echo "package.sh: the .deb needs a maintainer with an address: set WYRL_PACKAGE_MAINTAINER=\"Name <address>\" (got '${maintainer}')" >&2
  exit 1
fi

case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "package.sh: unsupported processor $(uname -m)" >&2; exit 1 ;;
esac
os=linux
deb_arch="$(dpkg --print-architecture 2>/dev/null || echo "$arch")"
dist="${WYRL_DIST_DIR:-dist}"
mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -n "${WYRL_PACKAGE_BINARY:-}" ]; then
  binary="$WYRL_PACKAGE_BINARY"
else
  # shellcheck disable=SC2086
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWYRL_BUILD_TESTS=OFF \
    ${WYRL_PACKAGE_CMAKE_ARGS:-} >/dev/null
  ninja -C build-release wyrl
  binary=build-release/wyrl
fi
[ -x "$binary" ] || { echo "package.sh: no executable at $binary" >&2; exit 1; }

# The tarball unpacks into one folder named like itself.
top="wyrl_${version}_${os}_${arch}"
stage="$work/$top"
mkdir -p "$stage/completions"
chmod 0755 "$stage" "$stage/completions"
cp "$binary" "$stage/wyrl"
chmod 0755 "$stage/wyrl"

# Stamp the version: the section keeps its size, the version NUL-padded.
objcopy --dump-section .wyrl_version="$work/old-stamp" "$stage/wyrl"
size=$(stat -c %s "$work/old-stamp")
if [ "${#version}" -ge "$size" ]; then
  echo "package.sh: version '$version' does not fit the $size-byte stamp" >&2
  exit 1
fi
{ printf '%s' "$version"; head -c $((size - ${#version})) /dev/zero; } >"$work/stamp"
objcopy --update-section .wyrl_version="$work/stamp" "$stage/wyrl"
objcopy --dump-section .wyrl_version="$work/check-stamp" "$stage/wyrl"
cmp -s "$work/stamp" "$work/check-stamp" || { echo "package.sh: stamping failed" >&2; exit 1; }

# Completion scripts, made by the binary itself in a scratch home that asks
# for no automatic update.
scratch="$work/home"
mkdir -p "$scratch/wyrlhaven"
printf '[updater]\nauto_update = false\n' >"$scratch/wyrlhaven/settings.toml"
complete() {
  HOME="$scratch" WYRL_WYRLHAVEN_DIR="$scratch/wyrlhaven" "$stage/wyrl" init completion "$1"
}
complete bash >"$stage/completions/wyrl.bash"
complete zsh >"$stage/completions/_wyrl"
complete fish >"$stage/completions/wyrl.fish"

# A release built without a service URL talks to none until each user sets
# api.url: allowed (a self-hosted service), but rarely meant.
settings_shown="$(HOME="$scratch" WYRL_WYRLHAVEN_DIR="$scratch/wyrlhaven" "$stage/wyrl" config)"
if grep -qE '^ +url += \(not set\)$' <<<"$settings_shown"; then
  echo "package.sh: warning: this release has no service URL: its users must set api.url in" \
    "settings.toml (build it with WYRL_PACKAGE_CMAKE_ARGS=-DWYRL_DEFAULT_API_URL=<url>)" >&2
fi

cp README.md "$stage/README.md"
if [ -f LICENSE ]; then
  cp LICENSE "$stage/LICENSE"
else
  echo "package.sh: warning: no LICENSE in the repository; the packages carry none" >&2
fi

tarball="$top.tar.gz"
tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name --format=gnu -czf "$dist/$tarball" \
  "$top"

cmake -S packaging -B "$work/deb" -DWYRL_PACKAGE_STAGE="$stage" -DWYRL_PACKAGE_VERSION="$version" \
  -DWYRL_DEB_ARCH="$deb_arch" -DWYRL_PACKAGE_MAINTAINER="$maintainer" >/dev/null
(cd "$work/deb" && cpack --config CPackConfig.cmake -G DEB -B "$work/deb/out" >/dev/null)
deb="wyrl_${version}_${deb_arch}.deb"
cp "$work/deb/out/$deb" "$dist/$deb"

(cd "$dist" && sha256sum "$tarball" "$deb" >checksums.txt)
rm -f "$dist/checksums.txt.sig"
if [ -n "${WYRL_SIGNING_KEY:-}" ]; then
  openssl pkeyutl -sign -rawin -inkey "$WYRL_SIGNING_KEY" -in "$dist/checksums.txt" \
    -out "$dist/checksums.txt.sig"
fi
echo "$dist/$tarball"
echo "$dist/$deb"
echo "$dist/checksums.txt"
