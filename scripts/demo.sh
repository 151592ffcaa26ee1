#!/usr/bin/env bash
# Builds Wendlock and runs it in a folder of its own (demo/, kept out of git) with a SOCKS proxy
# on 127.0.0.1:1080 and an HTTP proxy on 127.0.0.1:8080, in the foreground until Ctrl+C.
# The demo's settings never mix with a real configuration; each run writes them anew.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DWENDLOCK_WERROR=ON
ninja -C "$root/build" -j "$(nproc)" wendlock

wendlock="$root/build/wendlock"
mkdir -p "$root/demo"
cd "$root/demo"
rm -f Wendlock.ini

# True when something already accepts connections on 127.0.0.1:$1.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# No update check, and a DNS server on loopback: the demo has no domain resolvers, so nothing
# is ever looked up, and nothing leaves this machine on the demo's own account.
"$wendlock" -config update -value 0
"$wendlock" -config dns -value 127.0.0.1
# Show the HTTP proxy's connection lines too.
"$wendlock" -config https -value 1

started=0
# add_proxy <name> <port> <protocol word>
add_proxy() {
  if port_in_use "$2"; then
    echo "demo: 127.0.0.1:$2 is in use, so there is no $1 proxy in this run" >&2
    return
  fi
  "$wendlock" -new proxy -name "$1" -host 127.0.0.1 -port "$2" -prot "$3"
  started=$((started + 1))
}
add_proxy socks 1080 socks
add_proxy http 8080 https

if [ "$started" -eq 0 ]; then
  echo "demo: both demo ports are in use; nothing to start" >&2
  exit 1
fi

cat <<EOF

Try it from another terminal, for example with a web server on this machine:
  curl --socks5 127.0.0.1:1080 <URL>
  curl --proxy http://127.0.0.1:8080 <URL>
Stop with Ctrl+C. The settings are in $root/demo/Wendlock.ini.

EOF

exec "$wendlock" -start
