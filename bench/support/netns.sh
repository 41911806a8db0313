# Shell helpers for the benchmark drivers that run between two network namespaces (sourced).
# netns_pair TAG makes a work directory $dir and two namespaces, $c (the client's, 10.77.0.1 on
# vc0) and $s (the server's, 10.77.0.2 on vs0) linked by a veth pair, their loopbacks up; on exit
# the programs whose pids are in $pids are stopped and the namespaces and $dir removed.

netns_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$s" 2>/dev/null || true
  rm -rf "$dir"
}

netns_pair() {
  dir=$(mktemp -d)
  c=v$1-c-$$ s=v$1-s-$$
  pids=()
  trap netns_cleanup EXIT
  ip netns add "$c"; ip netns add "$s"
  ip -n "$c" link set lo up; ip -n "$s" link set lo up
  ip -n "$c" link add vc0 type veth peer name vs0 netns "$s"
  ip -n "$c" addr add 10.77.0.1/24 dev vc0; ip -n "$c" link set vc0 up
  ip -n "$s" addr add 10.77.0.2/24 dev vs0; ip -n "$s" link set vs0 up
}

C() { ip netns exec "$c" "$@"; }
S() { ip netns exec "$s" "$@"; }
# In the background, its pid kept for the cleanup: `ip netns exec` becomes the program, so $! is
# the program's own pid and the kill reaches it (a shell function would leave it running).
bgC() { ip netns exec "$c" "$@" & pids+=($!); }
bgS() { ip netns exec "$s" "$@" & pids+=($!); }
