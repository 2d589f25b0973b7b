# Shared by the wrk-driven benchmark scripts: wrk installed by scripts/deps when missing, the
# processor split between servers and load generator, and wrk's figures in microseconds.
# Sourced, not run.

ensure_wrk() {
  command -v wrk >/dev/null 2>&1 && return 0
  "$(dirname "${BASH_SOURCE[0]}")/../deps"
}

# Servers and load generator on separate processors where there are enough of them.
server_pin=()
load_pin=()
split_processors() {
  local cpus
  cpus=$(nproc)
  if [ "$cpus" -ge 4 ] && command -v taskset >/dev/null 2>&1; then
    local half=$((cpus / 2))
    server_pin=(taskset -c "0-$((half - 1))")
    load_pin=(taskset -c "$half-$((cpus - 1))")
  fi
}

to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n = n; else if (u == "ms") n = n * 1000; else if (u == "s") n = n * 1000000; else n = n
    printf "%.1f", n }'
}

# Reads p50, p99 (microseconds), rps and errors from a wrk --latency report.
read_wrk() {
  p50=$(to_us "$(awk '$1 == "50%" {print $2}' "$1")")
  p99=$(to_us "$(awk '$1 == "99%" {print $2}' "$1")")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$1")
  errors=$(awk '/Non-2xx|Socket errors/' "$1")
}
