#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: packages already present are not touched and apt is not called at all.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev
  libzmq3-dev libczmq-dev libhidapi-dev libusb-1.0-0-dev
  iproute2 util-linux bsdutils
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libmicrohttpd-dev libgnutls28-dev
  lintian file groff-base debhelper help2man bash-completion
  python3-jsonschema python3-dev pybind11-dev python3-pytest dh-python
  lpc21isp imx-usb-loader
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
