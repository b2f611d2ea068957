# Sourced by the benches' run.sh: loopback port helpers.

# True when something accepts TCP connections on the loopback port.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A loopback port nothing listens on, below the kernel's range for outgoing connections:
# after a run with thousands of client connections, a port in that range can still be the
# local end of one, and a server then fails to bind it.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  (( low > 12000 )) || low=32768
  while :; do
    p=$((10000 + RANDOM % (low - 10000)))
    listening "$p" || { echo "$p"; return; }
  done
}
