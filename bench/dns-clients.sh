#!/usr/bin/env bash
# The system name servers against their yardsticks, in alternating rounds with medians (as
# bench/dns.sh does, since dnsmasq and the scheduler set much of each rate):
#   dns_clients.system_ratio_vs_udp: uncached queries per second through a system client whose
#     resolv.conf names a dnsmasq on a loopback address (port 53), over a plain UDP client to the
#     same dnsmasq, 16 outstanding each, spread over the engine's loops;
#   dns_clients.system_resolver_ratio_vs_getaddrinfo: look-ups per second of fresh names that
#     dnsmasq answers by wildcard, through the system resolver, over glibc getaddrinfo from 16
#     threads, both in a namespace whose /etc/netns resolv.conf names that namespace's dnsmasq;
#   dns_clients.discovery_ratio_vs_udhcpc: time to a usable server list, our discovery over
#     busybox udhcpc reaching a lease (-q -n -f), from one dnsmasq DHCP server across a veth pair.
# Root (port 53, namespaces). Settings: DNS_CLIENTS_ROUNDS (5), DNS_CLIENTS_ROUND_SECONDS (1).
set -euo pipefail
bin=$1
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
rounds=${DNS_CLIENTS_ROUNDS:-5}
secs=${DNS_CLIENTS_ROUND_SECONDS:-1}
if [ "$(id -u)" -ne 0 ]; then echo "dns-clients bench: needs root (port 53, namespaces)" >&2; exit 0; fi
dir=$(mktemp -d)
tag=$$
ns=vbdc$tag srv=vbds$tag cli=vbdcl$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$dir"
}
trap cleanup EXIT
field() { awk -v k="$1" '$1==k{print $2}'; }
dnsmasq_args=(--keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null --pid-file= --user=root
  --cache-size=0 --log-facility="$dir/dnsmasq.log")

# 1. The system client against the plain UDP client.
addr=127.84.$((tag % 250)).1
dnsmasq "${dnsmasq_args[@]}" --port=53 --listen-address="$addr" --bind-interfaces --address=/bench.test/10.0.0.1 &
pids+=($!)
for _ in $(seq 50); do dig +short +time=1 +tries=1 @"$addr" udp.bench.test >/dev/null 2>&1 && break; sleep 0.1; done
echo "nameserver $addr" > "$dir/resolv.conf"
: > "$dir/sys"; : > "$dir/udp"
for _ in $(seq "$rounds"); do
  "$bin" --part system --resolv "$dir/resolv.conf" --seconds "$secs" | field dns_clients.system_qps >> "$dir/sys"
  "$bin" --part udp --server "$addr" --seconds "$secs" | field dns_clients.udp_qps >> "$dir/udp"
done
sys=$(median < "$dir/sys"); udp=$(median < "$dir/udp")
printf 'dns_clients.system_qps %.0f\ndns_clients.udp_qps %.0f\n' "$sys" "$udp"
awk -v a="$sys" -v b="$udp" 'BEGIN{printf "dns_clients.system_ratio_vs_udp %.2f\n", (b>0 ? a/b : 0)}'

# 2. The system resolver against getaddrinfo, in a namespace with its own resolv.conf.
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
ip netns exec "$ns" dnsmasq "${dnsmasq_args[@]}" --port=53 --listen-address=127.0.0.1 --bind-interfaces \
  --address=/bench.test/10.0.0.1 &
pids+=($!)
for _ in $(seq 50); do ip netns exec "$ns" dig +short +time=1 +tries=1 @127.0.0.1 x.bench.test >/dev/null 2>&1 && break; sleep 0.1; done
: > "$dir/res"; : > "$dir/gai"
for _ in $(seq "$rounds"); do
  ip netns exec "$ns" "$bin" --part resolver --seconds "$secs" | field dns_clients.resolver_qps >> "$dir/res"
  ip netns exec "$ns" "$bin" --part getaddrinfo --seconds "$secs" | field dns_clients.getaddrinfo_qps >> "$dir/gai"
done
res=$(median < "$dir/res"); gai=$(median < "$dir/gai")
printf 'dns_clients.system_resolver_qps %.0f\ndns_clients.getaddrinfo_qps %.0f\n' "$res" "$gai"
awk -v a="$res" -v b="$gai" 'BEGIN{printf "dns_clients.system_resolver_ratio_vs_getaddrinfo %.2f\n", (b>0 ? a/b : 0)}'

# 3. Our discovery against udhcpc, from one dnsmasq DHCP server across a veth pair.
if ! command -v udhcpc >/dev/null; then echo "dns-clients bench: udhcpc is not installed" >&2; exit 0; fi
ip netns add "$srv"; ip netns add "$cli"
ip link add "vb$tag" netns "$srv" type veth peer name "vc$tag" netns "$cli"
ip -n "$srv" addr add 10.78.0.1/24 dev "vb$tag"; ip -n "$srv" link set "vb$tag" up; ip -n "$srv" link set lo up
ip -n "$cli" addr add 10.78.0.2/24 dev "vc$tag"; ip -n "$cli" link set "vc$tag" up; ip -n "$cli" link set lo up
ip netns exec "$srv" dnsmasq "${dnsmasq_args[@]}" --port=0 --interface="vb$tag" --bind-interfaces --no-ping \
  --dhcp-range=10.78.0.100,10.78.0.200,255.255.255.0,1h --dhcp-option=option:dns-server,10.78.0.1 \
  --dhcp-leasefile="$dir/leases" &
pids+=($!)
sleep 0.5
: > "$dir/ours"; : > "$dir/udhcpc"
for _ in $(seq "$rounds"); do
  ip netns exec "$cli" "$bin" --part discovery --iface "vc$tag" | field dns_clients.discovery_ms >> "$dir/ours"
  s=$(date +%s%N)
  ip netns exec "$cli" udhcpc -q -n -f -i "vc$tag" -s /bin/true -t 3 -T 1 >/dev/null 2>&1 &&
    echo "$(( ($(date +%s%N) - s) / 1000 ))" | awk '{printf "%.2f\n", $1/1000}' >> "$dir/udhcpc"
done
ours=$(median < "$dir/ours"); theirs=$(median < "$dir/udhcpc")
printf 'dns_clients.discovery_ms %.2f\ndns_clients.udhcpc_ms %.2f\n' "$ours" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "dns_clients.discovery_ratio_vs_udhcpc %.2f\n", (b>0 ? a/b : 0)}'
