#!/usr/bin/env bash
# Shows Updater's version line and help, then the build commands at work against
# the reference update server on a free loopback port with a small generated
# repository: the server's build list (-B), a download into a temporary store (-G)
# and the store's own list (-L); then the device table (-D) of simulated devices on
# a simulated USB bus and, when a network namespace can be made, on TCP/IP; then a
# firmware update of a simulated device (-D before, -G -U with its progress and
# confirmation, -D after, -I); then the recovery of a simulated i.MX part from its
# boot ROM (-N, -U -t RECOVER, -D). Run from the fresh build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Updater's device commands search TCP/IP on every interface: the demo runs in a
# network namespace of its own with loopback only, when this user may make one;
# otherwise device searches are kept to USB and the recovery is left out.
if [ -z "${CL_DEMO_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  exec env CL_DEMO_NETNS=1 unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
own_network=${CL_DEMO_NETNS:+yes}
usb_only=()
[ -n "$own_network" ] || usb_only=(-t USB)
bin="${BUILD_DIR:-build}/bin"
"$bin/Updater" -h

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server <name> <server options...>: starts the reference server on a free
# port and sets $url to the address it prints.
start_server() {
  local name=$1; shift
  : >"$work/$name.out"  # exists before the server's own redirection, which races with the polling
  "$bin/corelatch-update-server" "$@" >"$work/$name.out" 2>>"$work/server.log" &
  pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(sed -n 's/^serving //p' "$work/$name.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "the update server did not start:"; cat "$work/server.log"; exit 1; }
  echo "serving $url"
}
# Loopback only: no proxy may stand between Updater and the demo server.
export no_proxy="127.0.0.1,localhost"

echo
echo "=== Reference update server with a sample repository"
"$bin/corelatch-update-server" --make-sample "$work/repo"
start_server http --repo "$work/repo" --fixes "$work/repo/fixes.txt" --http 0
http_url=$url

run() {
  echo
  echo "\$ Updater $*"
  "$bin/Updater" "$@"
}
store=(-i "$work/home")
run -B -d 40F5849A -u "$url" "${store[@]}"
run -G -d 40F5849A -u "$url" "${store[@]}"
run -G -d 40F5849A -b 99528100 -u "$url" "${store[@]}"
run -L -d 40F5849A "${store[@]}"
echo
echo "\$ cat <store>/40F5849A/.settings"
cat "$work/home/updater/40F5849A/.settings"

echo
echo "=== A firmware update: a simulated device on a simulated USB bus takes the latest build"
"$bin/corelatch-sim" --usb-bus "$work/bus.sock" --model 14 --firmware 2.10.4 --build 99528100 \
  --state "$work/device" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.05; done
export CORELATCH_USB_BUS="$work/bus.sock"
run -D "${usb_only[@]}" "${store[@]}"
run -G -U -d 40F5849A -u "$url" "${usb_only[@]}" "${store[@]}"
run -D "${usb_only[@]}" "${store[@]}"
run -I -d 40F5849A "${store[@]}"
unset CORELATCH_USB_BUS

echo
echo "=== The same server over HTTPS, with a certificate from a private CA made just now"
ossl() { openssl "$@" 2>/dev/null >/dev/null; }
ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Demo CA" -keyout "$work/ca.key" -out "$work/ca.pem"
ossl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=demo update server" -keyout "$work/server.key" -out "$work/server.csr"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/ext"
ossl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/ext" -out "$work/server.pem"
start_server https --repo "$work/repo" --https 0 --cert "$work/server.pem" --key "$work/server.key"
tls_url=$url
run -B -d 2181F0EE -u "$tls_url" --cacert "$work/ca.pem" "${store[@]}"
echo "(without --cacert the machine does not trust that CA, so the server is refused:)"
run -B -d 2181F0EE -u "$tls_url" "${store[@]}" || echo "exit status $?"

echo
echo "=== Devices (-D): three on a simulated USB bus, one of them routing to two more"
# start_sim <name> <simulator options...>: starts corelatch-sim and waits until it is ready.
start_sim() {
  local name=$1; shift
  : >"$work/$name.out"
  "$bin/corelatch-sim" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^ready' "$work/$name.out" && return 0
    sleep 0.05
  done
  echo "corelatch-sim did not start:"; cat "$work/$name.out"; exit 1
}
start_sim usb --usb-bus "$work/usb.sock" --heartbeat 0 --serial D272031D --model 18 --module 4 \
  --firmware 2.12.4 --build 99528558 --name lab-router \
  --usb-device 40F5849A,model=13,module=6,build=99528100,name=desk-hub \
  --usb-device 0C0FFEE0,model=26,module=10,version=2.10.3,build=99527001 \
  --network-device serial=2181F0EE,module=2,model=16,version=2.10.3,build=99527001 \
  --network-device serial=2181F0EF,module=8,model=4,version=2.12.4,build=99528100
export CORELATCH_USB_BUS="$work/usb.sock"
run -D "${usb_only[@]}" "${store[@]}"
run -D -r D272031D -t USB "${store[@]}"
run -D --json "${usb_only[@]}" "${store[@]}"
unset CORELATCH_USB_BUS

if [ -n "$own_network" ]; then
  echo
  echo "=== A recovery: an i.MX part whose firmware is gone waits in its boot ROM (USB HID)"
  # The ROM takes the liveloader (the default recovery image, DEADDEAD) over HID;
  # started, it appears on the USB bus and answers the chip's fingerprint, which
  # the server's fixes file maps to device 0BADF00D, build 700.
  start_sim rom --sdp --hid-bus "$work/hid.sock" --usb-bus "$work/live.sock" \
    --fingerprint 5E5E0001,5E5E0002,5E5E0003,5E5E0004 --model 14 --restart-ms 200
  export CORELATCH_HID_BUS="$work/hid.sock" CORELATCH_USB_BUS="$work/live.sock"
  run -N -s USB -u "$http_url" "${store[@]}"
  run -U -t RECOVER -s USB -u "$http_url" "${store[@]}"
  sleep 0.5  # the device restarts into its new firmware
  run -D "${store[@]}"
  unset CORELATCH_HID_BUS CORELATCH_USB_BUS
fi

# The TCP/IP search sends multicast: it runs only in a network namespace of its
# own, with a veth pair as the network, when this user may make one.
if unshare --net true 2>/dev/null; then
  echo
  echo "=== A device on TCP/IP (-D -t TCP), in a network namespace of its own"
  unshare --net bash -c '
    set -eu
    ip link set lo up
    ip link add cl-demo type veth peer name cl-demo-peer
    ip addr add 10.213.1.1/24 dev cl-demo
    ip link set cl-demo up
    ip link set cl-demo-peer up
    "$1/corelatch-sim" --tcp 0 --bind 10.213.1.1 --discovery --heartbeat 0 --serial 0A0B0C0D \
      --model 19 --name bench-bridge >"$2/tcp.out" 2>&1 &
    sim=$!
    trap "kill $sim 2>/dev/null || true" EXIT
    for _ in $(seq 100); do grep -q "^ready" "$2/tcp.out" && break; sleep 0.05; done
    echo
    echo "\$ Updater -D -t TCP"
    "$1/Updater" -D -t TCP -i "$2/home"
  ' demo "$bin" "$work"
else
  echo
  echo "(the TCP/IP table needs a network namespace of its own, which this user may not make)"
fi

echo
echo "=== Requests the servers answered"
cat "$work/server.log"
