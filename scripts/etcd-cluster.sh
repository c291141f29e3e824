# Sourced: etcd_cluster_start DIR FIRST_CLIENT_PORT [COMMAND PREFIX...] starts a three-member
# etcd cluster on loopback (client ports FIRST_CLIENT_PORT..+2, peer ports +10..+12), each
# member's data and log in DIR/m<i>, the command prefix (taskset ...) before each; sets
# ETCD_PIDS (array) and ETCD_ENDPOINTS (comma-separated client URLs). ETCD names the binary
# (/usr/bin/etcd). The caller stops the members by their pids. --pre-vote (3.5's default, off in
# 3.4): a member that rejoins after a partition does not depose the leader.
etcd_cluster_start() {
  local dir=$1 port=$2 i cluster=""
  shift 2
  local bin=${ETCD:-/usr/bin/etcd}
  [ -x "$bin" ] || { echo "$bin not found (apt-get install etcd-server)" >&2; return 1; }
  ETCD_PIDS=() ETCD_ENDPOINTS=""
  for i in 0 1 2; do
    cluster+="${cluster:+,}m$i=http://127.0.0.1:$((port + 10 + i))"
    ETCD_ENDPOINTS+="${ETCD_ENDPOINTS:+,}http://127.0.0.1:$((port + i))"
  done
  for i in 0 1 2; do
    mkdir -p "$dir/m$i"
    "$@" "$bin" --name "m$i" --data-dir "$dir/m$i/data" \
      --listen-client-urls "http://127.0.0.1:$((port + i))" \
      --advertise-client-urls "http://127.0.0.1:$((port + i))" \
      --listen-peer-urls "http://127.0.0.1:$((port + 10 + i))" \
      --initial-advertise-peer-urls "http://127.0.0.1:$((port + 10 + i))" \
      --initial-cluster "$cluster" --initial-cluster-token "cluster-$$-$port" \
      --initial-cluster-state new --pre-vote >"$dir/m$i/log" 2>&1 &
    ETCD_PIDS+=($!)
  done
}
