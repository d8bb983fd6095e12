# A real line between two network namespaces: a client and a server, each with its own
# kernel TCP stack, joined by a switch that delays every frame by half the round trip
# (vde_switch and wirefilter, in a third namespace) and by the kernel's rate limiter (tbf)
# on the switch's port towards each side. Nothing is proxied: the TCP that crosses it is
# the real one, with its slow start, its window and its losses at the limiter's queue.
# Sourced (bash); needs root, iproute2, vde-switch and vde-wirefilter.
#   line_up RTT_MS MBIT    the namespaces and the switch; client 198.18.0.1, server 198.18.0.2
#   line_set RTT_MS MBIT   another round trip and rate on the same line
#   line_down              everything line_up made goes
#   on_client CMD... / on_server CMD...   a command inside one side's namespace
# The addresses are the benchmarking range (RFC 2544), inside namespaces this script makes:
# nothing leaves the machine.
# shellcheck shell=bash

line_name=${LINE_NAME:-bvl$$}
line_dir=""
line_client=198.18.0.1
line_server=198.18.0.2

on_client() { ip netns exec "$line_name-c" "$@"; }
on_server() { ip netns exec "$line_name-s" "$@"; }
on_wire() { ip netns exec "$line_name-w" "$@"; }

# line_rate DEVICE MBIT RTT_MS: the limiter on one port of the switch, its queue a round
# trip's worth of bytes at that rate (at least 64 KiB), as a router's buffer is sized.
line_rate() {
  local bytes=$(($2 * 1000000 / 8 * $3 / 1000))
  [ "$bytes" -ge 65536 ] || bytes=65536
  on_wire tc qdisc replace dev "$1" root tbf rate "${2}mbit" burst 32kb limit "$bytes"
}

# The switch's filter runs in a session of its own: its process group goes whole.
line_unwire() {
  [ ! -f "$line_dir/wirefilter.pid" ] || kill -- "-$(cat "$line_dir/wirefilter.pid")" 2>/dev/null || true
  rm -f "$line_dir/wirefilter.pid"
}

line_wire() {  # line_wire RTT_MS: (re)starts the delaying switch, half the round trip each way
  local half=$(($1 / 2))
  line_unwire
  # wirefilter's console reads standard input: a pipe that never ends keeps it running.
  on_wire setsid -f sh -c "echo \$\$ > '$line_dir/wirefilter.pid'; sleep infinity | wirefilter -v '$line_dir/hub:tap://$line_name-b' -d '$half' > '$line_dir/wirefilter.log' 2>&1" \
    </dev/null >/dev/null 2>&1
  for _ in $(seq 50); do [ -s "$line_dir/wirefilter.pid" ] && break; sleep 0.05; done
}

line_up() {
  line_dir=$(mktemp -d "/tmp/$line_name-XXXXXX")
  local ns
  for ns in c s w; do ip netns add "$line_name-$ns"; ip -n "$line_name-$ns" link set lo up; done
  # client <-> wire <-> server; on the wire, each side's port is bridged to a tap of the switch.
  ip link add "$line_name-c0" netns "$line_name-c" type veth peer name "$line_name-wc" netns "$line_name-w"
  ip link add "$line_name-s0" netns "$line_name-s" type veth peer name "$line_name-ws" netns "$line_name-w"
  on_wire ip tuntap add dev "$line_name-a" mode tap
  on_wire ip tuntap add dev "$line_name-b" mode tap
  on_wire ip link add "$line_name-bc" type bridge
  on_wire ip link add "$line_name-bs" type bridge
  on_wire ip link set "$line_name-wc" master "$line_name-bc"
  on_wire ip link set "$line_name-a" master "$line_name-bc"
  on_wire ip link set "$line_name-ws" master "$line_name-bs"
  on_wire ip link set "$line_name-b" master "$line_name-bs"
  local dev
  for dev in wc ws a b bc bs; do on_wire ip link set "$line_name-$dev" up; done
  ip -n "$line_name-c" addr add "$line_client/24" dev "$line_name-c0"
  ip -n "$line_name-s" addr add "$line_server/24" dev "$line_name-s0"
  ip -n "$line_name-c" link set "$line_name-c0" up
  ip -n "$line_name-s" link set "$line_name-s0" up
  on_wire vde_switch --daemon --hub --tap "$line_name-a" --sock "$line_dir/hub" --pidfile "$line_dir/switch.pid" \
    </dev/null >"$line_dir/switch.log" 2>&1
  for _ in $(seq 50); do [ -S "$line_dir/hub/ctl" ] && break; sleep 0.05; done
  line_set "$1" "$2"
}

line_set() {
  line_rate "$line_name-wc" "$2" "$1"
  line_rate "$line_name-ws" "$2" "$1"
  line_wire "$1"
  # The first frames also learn the neighbours: the line is used once before anything is timed.
  line_rtt >/dev/null
}

# line_rtt: the round trip of the line as TCP sees it (a connection's handshake), in ms, the
# median of five; fails when the server cannot be reached.
line_rtt() {
  on_server python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 9)); s.listen(16); s.settimeout(20)
for _ in range(6):
    s.accept()[0].close()' "$line_server" &
  local listener=$!
  on_client python3 -c '
import socket, sys, time
times = []
for i in range(6):
    for _ in range(100):
        try:
            t = time.monotonic(); c = socket.create_connection((sys.argv[1], 9), timeout=5)
            times.append(time.monotonic() - t); c.close(); break
        except OSError:
            time.sleep(0.05)
    else:
        sys.exit("line: %s cannot be reached" % sys.argv[1])
print("%.1f" % (sorted(times[1:])[2] * 1000))' "$line_server"
  local status=$?
  wait "$listener" 2>/dev/null
  return $status
}

line_down() {
  [ -n "$line_dir" ] || return 0
  line_unwire
  [ ! -f "$line_dir/switch.pid" ] || kill "$(cat "$line_dir/switch.pid")" 2>/dev/null || true
  local ns
  for ns in c s w; do ip netns del "$line_name-$ns" 2>/dev/null || true; done
  rm -rf "$line_dir"
  line_dir=""
}
