#!/usr/bin/env bash
# Installs what building and testing the stack needs on a fresh Debian 12,
# the Windows cross build included (MinGW-w64 with posix threads, Wine, and
# check's Debian source package, which needs deb-src entries and dpkg-dev).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config check libpcap-dev libbenchmark-dev
      clang clang-format libclang-rt-14-dev iproute2 iputils-ping ethtool tshark socat python3 procps git curl
      g++-mingw-w64-x86-64 wine64 dpkg-dev nftables dnsmasq arping util-linux doxygen unbound
      mosquitto mosquitto-clients python3-scapy isc-dhcp-server isc-dhcp-client busybox)
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo

# Source packages come from the mirror the binary packages come from.
need_update=0
if ! grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  uri=$(sed -n 's/^URIs:[[:space:]]*\(http[^ ]*debian\/*\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  [[ -n $uri ]] || uri=$(awk '$1 == "deb" && $2 ~ /debian\/?$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [[ -n $uri ]] || uri=http://deb.debian.org/debian
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$codename" | $SUDO tee /etc/apt/sources.list.d/oryn-deb-src.sources >/dev/null
  need_update=1
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} || need_update)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  # The test peers (dnsmasq, unbound, mosquitto, the DHCP servers) run only
  # inside the tests' own namespaces: no package may start its service on
  # this host's network while it installs.
  guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\n# oryn install-deps: no service starts while packages install\nexit 101\n' |
      $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    guard=/usr/sbin/policy-rc.d
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" || status=$?
  [[ -n $guard ]] && $SUDO rm -f "$guard"
  exit_if_failed() { ((status == 0)) || exit "$status"; }
  exit_if_failed
fi
