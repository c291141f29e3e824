# Shared parts of bench/latest, bench/publish and bench/micro: settings, the build, pinned
# processes, wrk runs and their numbers. Sourced, not run; the variables it sets are the
# scripts'.
# shellcheck shell=bash disable=SC2034

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$ROOT/build/bench-release}
DURATION=${DURATION:-10}  # seconds of each measured wrk run
WARMUP=${WARMUP:-2}       # seconds of the unmeasured run before each measured one
ROUNDS=${ROUNDS:-3}

# Server and client cores, disjoint. The defaults leave core 0 to the system when there are
# enough, give the server 4 cores and the client up to 8: {1-4 | 5-12} on 13 or more, halves
# on 4 to 12, {0 | 1} on 2 or 3.
default_cpus() {
  local n
  n=$(nproc)
  if [ "$n" -ge 13 ]; then
    SERVER_CPUS=${SERVER_CPUS:-1-4}
    CLIENT_CPUS=${CLIENT_CPUS:-5-12}
  elif [ "$n" -ge 4 ]; then
    local half=$((n / 2))
    SERVER_CPUS=${SERVER_CPUS:-0-$((half - 1))}
    CLIENT_CPUS=${CLIENT_CPUS:-$half-$((n - 1))}
  elif [ "$n" -ge 2 ]; then
    SERVER_CPUS=${SERVER_CPUS:-0}
    CLIENT_CPUS=${CLIENT_CPUS:-1}
  else
    SERVER_CPUS=${SERVER_CPUS:-0}
    CLIENT_CPUS=${CLIENT_CPUS:-0}
    echo "warning: one CPU only; server and client share it" >&2
  fi
}
default_cpus

# Number of CPUs in a taskset list such as "1-4,7".
cpu_count() {
  local total=0 part lo hi
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    lo=${part%-*}
    hi=${part#*-}
    total=$((total + hi - lo + 1))
  done
  echo "$total"
}
SERVER_THREADS=$(cpu_count "$SERVER_CPUS")
CLIENT_THREADS=$(cpu_count "$CLIENT_CPUS")

# NICE (for instance -10, as root) runs the servers and wrk at that niceness, so that other
# work that wanders onto the pinned cores delays them less. Empty: the usual niceness.
NICE=${NICE:-}
# Sets PINNED to the command prefix that runs a program on the CPUs given (and at NICE). The
# prefix execs the program, so a background job's pid is the program's.
pin_to() {
  PINNED=()
  [ -n "$NICE" ] && PINNED=(nice -n "$NICE")
  PINNED+=(taskset -c "$1")
}

# Configures (Release, with the benchmark tools) and builds the targets given; the build's
# output is shown only when it fails.
build_targets() {
  local log
  if ! log=$(cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBENCH=ON 2>&1 &&
    cmake --build "$BENCH_BUILD" --target "$@" 2>&1); then
    echo "$log" >&2
    exit 1
  fi
}

# A temporary directory, removed at exit together with every process started by start_bg.
WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/bench.XXXXXX")
chmod 755 "$WORK"  # nginx's workers may run as another user
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in the background and remembers its pid in LAST_PID.
start_bg() {
  "$@" &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

stop_bg() {
  local pid keep=()
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  PIDS=("${keep[@]}")
}

# A loopback port nobody listens on.
free_port() {
  local port
  for port in $(seq "${1:-18000}" 65000); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}

# Waits until url answers (up to about 60 s, loading a large manifest takes a while).
wait_http() {
  for _ in $(seq 600); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# Starts the service (AGENT_BINARY when set, for comparing another build, else this build's)
# on a manifest file, pinned to the server cores; sets SVC_PID, SVC_URL.
start_service() {
  local manifest=$1 port
  port=$(free_port 18080)
  pin_to "$SERVER_CPUS"
  # AGENT_ENV: more of the service's variables, "NAME=value ..." (HTTP_IO=uring).
  # shellcheck disable=SC2086
  MANIFEST_PATH=$manifest HTTP_PUBLIC=127.0.0.1:$port APP_PRODUCT=bench-0 \
    start_bg env ${AGENT_ENV:-} "${PINNED[@]}" "${AGENT_BINARY:-$BENCH_BUILD/manifest-agent}" 2>>"$WORK/service.log"
  SVC_PID=$LAST_PID
  SVC_URL=http://127.0.0.1:$port
  wait_http "$SVC_URL/healthz"
}

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# A wrk latency figure ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# Runs wrk pinned to the client cores: a warm-up, then the measured run. Arguments: connections,
# url, then extra wrk arguments (-s script ...). Sets RPS, P50, P99 (milliseconds) and ERRORS
# (answers other than 2xx and 3xx, and socket errors).
run_wrk() {
  local conns=$1 url=$2 threads out
  shift 2
  threads=$CLIENT_THREADS
  [ "$threads" -gt "$conns" ] && threads=$conns
  pin_to "$CLIENT_CPUS"
  if [ "$WARMUP" -gt 0 ]; then
    "${PINNED[@]}" wrk -t"$threads" -c"$conns" -d"${WARMUP}s" "$@" "$url" >/dev/null
  fi
  out=$("${PINNED[@]}" wrk -t"$threads" -c"$conns" -d"${DURATION}s" --latency "$@" "$url")
  echo "$out" >>"$WORK/wrk.log"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "warning: $url: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
  ERRORS=$(awk '/Non-2xx or 3xx responses:/ {n += $NF}
    /Socket errors:/ {gsub(/[^0-9]+/, " "); for (i = 1; i <= NF; i++) n += $i}
    END {print n + 0}' <<<"$out")
  RPS=$(awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out")
  P50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  P99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# One line about the machine and the cores, for the results.
machine_line() {
  local model
  model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), ${model:-unknown CPU}," \
    "server cores $SERVER_CPUS ($SERVER_THREADS threads/workers), client cores $CLIENT_CPUS," \
    "${NICE:+niceness $NICE, }load average before the run $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A byte count as the label of a measured answer: "1.04 MB", "312 kB", "980 B" (SI units).
human_size() { awk -v n="$1" 'BEGIN {
  if (n >= 1e6) printf "%.2f MB", n / 1e6; else if (n >= 1e3) printf "%.0f kB", n / 1e3; else printf "%d B", n }'; }

# The look-up the load scripts ask, in its query and its path form (about 1 KB answered).
QUERY="/v1/latest?product=bench-0&branch=12.x&channel=stable&arch=amd64&bit=64&os=windows"
PATHFORM="/v1/latest/bench-0/12.x/stable/amd64/64/windows"

# nginx serving the service's answers (at SVC_URL) as static files: its own prefix and config
# in WORK, as many workers as the service has threads, pinned to the server cores. Sets
# NGINX_URL and NGINX_PID, and SVC_TAG to the ETag of the service's query-form answer.
start_nginx() {
  mkdir -p "$WORK/www" "$WORK/nginx"
  curl -sf -o "$WORK/www/latest.json" "$SVC_URL$QUERY"
  curl -sf -o "$WORK/www/latest-path.json" "$SVC_URL$PATHFORM"
  curl -sf -o "$WORK/www/manifest.json" "$SVC_URL/v1/manifest"
  chmod -R a+rX "$WORK/www"
  SVC_TAG=$(curl -sf -D - -o /dev/null "$SVC_URL$QUERY" | awk -F': ' 'tolower($1) == "etag" {print $2}' | tr -d '\r')

  # nginx: its own prefix and config, as many workers as the service has threads, the same
  # headers the service sends (nginx adds Last-Modified, ETag, Server of its own), and its
  # fastest settings for each kind of answer.
  NGINX_PORT=$(free_port 18180)
  temp_paths="client_body_temp_path $WORK/nginx/body;"
  for m in proxy fastcgi uwsgi scgi; do
    nginx -V 2>&1 | grep -q -- "--without-http_${m}_module" ||
      temp_paths+=" ${m}_temp_path $WORK/nginx/$m;"
  done
  cat >"$WORK/nginx/nginx.conf" <<EOF
  worker_processes $SERVER_THREADS;
  daemon off;
  pid $WORK/nginx/nginx.pid;
  error_log $WORK/nginx/error.log warn;
  events { worker_connections 8192; }
  http {
    access_log off;
    $temp_paths
    # Small answers go out fastest read into a buffer and written with the header in one
    # writev; sendfile (header and body apart) pays off for the large manifest only.
    sendfile off;
    tcp_nodelay on;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
    open_file_cache max=16;
    open_file_cache_valid 60s;
    types { }
    default_type application/json;
    server {
      listen 127.0.0.1:$NGINX_PORT;
      root $WORK/www;
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin *;
      add_header Vary Origin;
      location = /v1/latest { try_files /latest.json =404; }
      location ^~ /v1/latest/ { try_files /latest-path.json =404; }
      location = /v1/manifest {
        sendfile on;
        tcp_nopush on;
        try_files /manifest.json =404;
      }
    }
  }
EOF
  pin_to "$SERVER_CPUS"
  start_bg "${PINNED[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
  NGINX_URL=http://127.0.0.1:$NGINX_PORT
  wait_http "$NGINX_URL$QUERY"
  NGINX_PID=$LAST_PID
}
