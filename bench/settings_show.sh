#!/usr/bin/env bash
# The settings window's first show in the real program: Xvfb with openbox, a private session bus,
# a temporary HOME. Once the program has started and rested, the tray's Settings… item is clicked
# over D-Bus as a tray host clicks it. Measured by the program itself (a build with its tests): from
# the moment it handles the click to the page's first frame after the show, as its log line
# "web: settings drew its first frame … ms after it was asked to show" says. Nothing polls the
# window meanwhile. A fresh program per run.
#   bash bench/settings_show.sh [build] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
cd "$(dirname "$0")/.."
program="$PWD/$build/pimu"
work=$(mktemp -d /tmp/pimu-bench-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s%N; }

exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
# A session bus that starts no services: with no Secret Service the secrets go to the private file,
# and no keyring prompt comes up.
cat >"$work/bus.conf" <<'CONF'
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
read -r bus bus_pid < <(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1 | paste -s -d' ')
pids+=("$bus_pid")
export DBUS_SESSION_BUS_ADDRESS=$bus
unset WAYLAND_DISPLAY XDG_DATA_HOME

menu=/org/ayatana/NotificationItem/nimbar/Menu
drawn=()
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  export HOME="$work/home-$run"
  mkdir -p "$HOME"
  log="$HOME/.local/share/Pimu/pimu.log"
  "$program" >"$work/pimu-$run.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  name=""
  for _ in $(seq 600); do
    for n in $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                 org.freedesktop.DBus.ListNames | grep -o '":[0-9.]*"' | tr -d '"'); do
      layout=$(timeout 2 gdbus call --session --dest "$n" --object-path $menu \
                 --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']" 2>/dev/null || true)
      id=$(grep -o "([0-9]*, {'label': <'Settings…'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(' || true)
      [ -n "$id" ] && { name=$n; break; }
    done
    [ -n "$name" ] && break
    sleep 0.1
  done
  [ -n "$name" ] || { echo "run $run: no tray menu"; exit 1; }
  # Let start-up finish (its web views built and drawn) before the click.
  sleep 10
  gdbus call --session --dest "$name" --object-path $menu --method com.canonical.dbusmenu.Event \
    -- "$id" clicked "<0>" 0 >/dev/null
  line=""
  for _ in $(seq 600); do
    line=$(grep -o 'web: settings drew its first frame .*' "$log" 2>/dev/null | head -1 || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { echo "run $run: no first frame reported (a build without its tests?)"; exit 1; }
  ms=$(grep -o 'frame [0-9.]* ms' <<<"$line" | grep -o '[0-9.]*')
  drawn+=("$ms")
  echo "run $run: drawn ${ms} ms after the click ($(grep -o 'page ready: [a-z]*' <<<"$line"))"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "tray click to the General page's first frame, median of $runs: $(median "${drawn[@]}") ms" \
  "(runs: $(printf '%s\n' "${drawn[@]}" | sort -n | paste -s -d' '))"
