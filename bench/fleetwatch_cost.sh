#!/usr/bin/env bash
# What the telemetry agent costs the host, per governor mode: CPU (% of one
# core) and resident memory of the real fleetwatch program, measured from
# /proc over the same window as the anchor, kit_agent (the agent kit alone:
# runtime, bus connection, heartbeat, shutdown listener), which runs at the
# same time. Each mode runs in a sandbox of its own beside a nats-server,
# ledgerkeep and a small cloud stand-in; all five run at once.
#
#   bench/fleetwatch_cost.sh [BUILD_DIR] [WINDOW_SECONDS]     (default build, 300)
#
# Modes are reached the way the host would reach them: 1 by presence pings
# every 3 s, 3 by a discharging battery, 0 by a 95 degree processor sensor
# (both through a private /sys/class in the sandbox), 2 on mains; the
# processor counters are frozen so that the load of a shared machine does not
# force every run into the emergency mode.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
warmup=10

# One measurement inside a sandbox: prints "<label> <cpu %> <rss KiB> <mode line seen>".
if [ "${FLEETWATCH_BENCH_INNER:-}" = "1" ]; then
  mode="$1"
  work=/tmp/bench; mkdir -p "$work"
  token=bench-token
  cat > "$work/nats.conf" <<EOF
port: 34222
host: 127.0.0.1
authorization { token: "$token" }
jetstream { store_dir: "$work/js" }
EOF
  nats-server -c "$work/nats.conf" > "$work/nats.log" 2>&1 &
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/34222) 2>/dev/null && break; sleep 0.1; done

  # A cloud that accepts every write and answers reads with no rows.
  python3 - > "$work/cloud.log" 2>&1 <<'EOF' &
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def _answer(self, code, body=b""):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        self.send_response(code); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def do_GET(self): self._answer(200, b"[]")
    def do_PATCH(self): self._answer(204)
    def do_POST(self): self._answer(201)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", 34280), H).serve_forever()
EOF

  # A private /sys/class: the power supply and the sensors of this mode.
  mount -t tmpfs bench-sysclass /sys/class
  mkdir -p /sys/class/power_supply /sys/class/hwmon
  if [ "$mode" = 3 ]; then
    mkdir -p /sys/class/power_supply/BAT0 /sys/class/power_supply/AC
    echo Battery > /sys/class/power_supply/BAT0/type; echo 1 > /sys/class/power_supply/BAT0/present
    echo Discharging > /sys/class/power_supply/BAT0/status; echo 50 > /sys/class/power_supply/BAT0/capacity
    echo Mains > /sys/class/power_supply/AC/type; echo 0 > /sys/class/power_supply/AC/online
  fi
  if [ "$mode" = 0 ]; then
    mkdir -p /sys/class/hwmon/hwmon0
    echo coretemp > /sys/class/hwmon/hwmon0/name
    echo "Package id 0" > /sys/class/hwmon/hwmon0/temp1_label
    echo 95000 > /sys/class/hwmon/hwmon0/temp1_input
  fi

  # This machine is shared and busy: a processor at 95 % would put every run
  # into the emergency mode. The processor counters are frozen (a copy bound
  # over /proc/stat, read exactly as the live one) so the governor follows
  # the mode under test.
  cp /proc/stat "$work/stat" && mount --bind "$work/stat" /proc/stat

  db_dir="/Library/Application Support/fenLatch"
  mkdir -p "$db_dir"
  for f in secure_vault_backup_configuration.db rmm_system_telemetry_state.db; do
    sqlite3 "$db_dir/$f" "CREATE TABLE IF NOT EXISTS local_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
  done
  sqlite3 "$db_dir/secure_vault_backup_configuration.db" \
    "INSERT OR REPLACE INTO local_config VALUES ('supabase_url','http://127.0.0.1:34280'),('supabase_anon_key','anon'),
     ('session_token','eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.sig');"
  sqlite3 "$db_dir/rmm_system_telemetry_state.db" \
    "INSERT OR REPLACE INTO local_config VALUES ('node_id','bench-node'),('tenant_id','bench-tenant');"

  export NATS_URL=nats://127.0.0.1:34222 NATS_AUTH_TOKEN=$token NO_COLOR=1
  "$BENCH_BIN/ledgerkeep" > "$work/ledgerkeep.log" 2>&1 &
  if [ "$mode" = floor ]; then
    "$BENCH_BIN/kit_agent" > "$work/agent.log" 2>&1 &
  else
    "$BENCH_BIN/fleetwatch" > "$work/agent.log" 2>&1 &
  fi
  agent=$!

  if [ "$mode" = 1 ]; then
    # A viewer: one short connection per ping.
    (while sleep 3; do
       exec 3<>/dev/tcp/127.0.0.1/34222 || continue
       printf 'CONNECT {"auth_token":"%s","verbose":false}\r\nPUB presence.telemetry.bench-node 0\r\n\r\nPING\r\n' "$token" >&3
       timeout 1 head -c 200 <&3 > /dev/null || true
       exec 3>&-
     done) &
  fi

  ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$agent/status"; }
  sleep "$warmup"
  t0=$(ticks); s0=$(date +%s.%N)
  peak=0
  end=$(( $(date +%s) + WINDOW ))
  while [ "$(date +%s)" -lt "$end" ]; do
    r=$(rss_kib); [ "$r" -gt "$peak" ] && peak=$r
    sleep 5
  done
  t1=$(ticks); s1=$(date +%s.%N); r=$(rss_kib); [ "$r" -gt "$peak" ] && peak=$r
  hz=$(getconf CLK_TCK)
  cpu=$(awk -v a="$t0" -v b="$t1" -v x="$s0" -v y="$s1" -v hz="$hz" 'BEGIN {printf "%.3f", (b - a) / hz / (y - x) * 100}')
  last=$( (grep "Operational profile transitioned" "$work/agent.log" || true) | tail -1 | sed 's/.*transitioned to: //')
  # Memory of its own: pages no other process shares (shared library code
  # that other programs map too is left out).
  private=$(awk '/^Private_(Clean|Dirty):/ {n += $2} END {print n}' "/proc/$agent/smaps_rollup")
  echo "RESULT $mode $cpu $r $peak $private ${last:-none}"
  exit 0
fi

build="$(cd "${1:-$root/build}" && pwd -P)"
window="${2:-300}"
for p in fleetwatch ledgerkeep kit_agent; do
  [ -x "$build/bin/$p" ] || { echo "missing $build/bin/$p (build with tests enabled)" >&2; exit 2; }
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo "fleetwatch cost: ${window} s window after ${warmup} s warm-up, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
for mode in floor 0 1 2 3; do
  FLEETWATCH_BENCH_INNER=1 BENCH_BIN="$build/bin" WINDOW="$window" \
    "$root/scripts/sandbox" bash "$root/bench/fleetwatch_cost.sh" "$mode" > "$out/$mode.txt" 2>&1 &
done
wait
for mode in floor 0 1 2 3; do
  grep -q '^RESULT' "$out/$mode.txt" || { echo "mode $mode failed:"; cat "$out/$mode.txt"; exit 1; }
done
read -r _ _ floor_cpu floor_rss floor_peak floor_private _ < <(grep '^RESULT' "$out/floor.txt")
mib() { echo "$1 / 1024" | bc -l; }
printf '%-46s %7s %8s %9s %12s %12s %10s\n' "run" "CPU %" "RSS MiB" "peak MiB" "private MiB" "CPU - floor" "RSS/floor"
printf '%-46s %7.3f %8.1f %9.1f %12.1f %12s %10s\n' "floor: kit_agent (anchor)" "$floor_cpu" \
  "$(mib "$floor_rss")" "$(mib "$floor_peak")" "$(mib "$floor_private")" "-" "1.00"
names=("0 Emergency Forensics (500 ms)" "1 While Watching (1 s)" "2 AC Background (1 s)" "3 Battery Eco (15 s)")
i=0
for mode in 0 1 2 3; do
  read -r _ _ cpu rss peak private last < <(grep '^RESULT' "$out/$mode.txt")
  printf '%-46s %7.3f %8.1f %9.1f %12.1f %+12.3f %10.2f   last mode line: %s\n' "fleetwatch mode ${names[$i]}" \
    "$cpu" "$(mib "$rss")" "$(mib "$peak")" "$(mib "$private")" "$(echo "$cpu - $floor_cpu" | bc -l)" \
    "$(echo "$rss / $floor_rss" | bc -l)" "$last"
  i=$((i + 1))
done
echo "targets: <= 1 % CPU in the fastest sampling mode, <= 0.2 % in the slowest, <= 10 MiB RSS"
