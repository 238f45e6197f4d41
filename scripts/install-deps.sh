#!/usr/bin/env bash
# Installs what Quorvi needs to build, test and run on Debian 12. Asks dpkg per
# package and only runs apt-get when something is missing, so a second run ends in
# seconds. Node.js (>= 20) and npm come with the machine; Debian's older nodejs is
# never installed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libboost-dev libcurl4-openssl-dev libcurl3-gnutls libssl-dev zlib1g-dev libyaml-dev nlohmann-json3-dev
  libarchive-dev libre2-dev libsqlite3-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 python3 python3-yaml openssl
  xvfb xauth dbus xdg-utils desktop-file-utils x11-utils xdotool imagemagick openbox xclip
  dpkg-dev lintian appstream librsvg2-bin
  fonts-dejavu-core fonts-wqy-microhei
  iproute2 iputils-ping iperf3 lighttpd lighttpd-mod-webdav tinyproxy microsocks unbound
)
# Tools only some targets need (`make fuzz` asks for afl++).
read -r -a extra <<< "${QUORVI_EXTRA_PACKAGES:-}"
PACKAGES+=("${extra[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  # Tests run private unbound instances of their own; the packaged service would take
  # port 53 (and, through resolvconf, the system's resolver), so it never runs: masked
  # before the package can start it under systemd, stopped and disabled under SysV init.
  new_unbound=false
  if [[ " ${missing[*]} " == *" unbound "* ]]; then
    new_unbound=true
    if command -v systemctl >/dev/null 2>&1; then
      $SUDO systemctl mask unbound.service unbound-resolvconf.service || true
    fi
  fi
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if $new_unbound && [ ! -d /run/systemd/system ] && [ -x /etc/init.d/unbound ]; then
    $SUDO /etc/init.d/unbound stop >/dev/null 2>&1 || true
    $SUDO update-rc.d unbound disable >/dev/null 2>&1 || true
  fi
fi

if ! command -v node >/dev/null 2>&1; then
  echo "[deps] Node.js 20 or newer is required (node was not found on PATH)" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "[deps] Node.js 20 or newer is required (found $(node --version))" >&2
  exit 1
fi

# npm packages from their lock files, each skipped when already installed from it: the
# pages (ui/) and the parser that instruments override scripts (resources/js/).
for dir in ui resources/js; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp=$dir/node_modules/.quorvi-lock.sha256
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
  fi
done
