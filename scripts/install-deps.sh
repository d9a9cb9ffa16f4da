#!/usr/bin/env bash
# Installs what building and testing the stack needs on a fresh Debian 12.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config check libpcap-dev libbenchmark-dev
      clang clang-format libclang-rt-14-dev iproute2 iputils-ping ethtool tshark socat python3 procps git nftables)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
