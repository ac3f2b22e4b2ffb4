#!/usr/bin/env bash
# Where a peeking island's frames spend their time: `perf record -g` of the back end and of the
# island page's web process while the bar peeks on a fresh HOME (nothing changes, the pointer far
# below), then the samples by thread, by library, the kernel's entry points (page faults and the
# memory calls) and the back end's own painting (cairo, pixman). WebKit ships without symbols here,
# so its own code is one line; what lies around it is what can be told apart.
# Runs the real program with a temporary HOME on a private Xvfb display with openbox. Needs perf
# and the right to trace the processes (root, or kernel.perf_event_paranoid at most 1).
# Usage: bench/island_profile.sh [build dir] [seconds, default 15]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-15}"
fi
build=$2
seconds=$3
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
home=$(mktemp -d /tmp/pimu-profile.XXXXXX)
trap 'kill $pimu $wm 2>/dev/null; wait $pimu 2>/dev/null; rm -rf "$home"' EXIT
sleep 1
xdotool mousemove 960 1000
HOME=$home XDG_DATA_HOME=$home/.local/share "$build/pimu" >"$home/pimu.log" 2>&1 &
pimu=$!
. bench/lib.sh

# The island's page is the first web process; the greeting is over well within 25 s and the bar
# then peeks for a minute.
island=""
for _ in $(seq 300); do
  island=$(web_processes $pimu 2>/dev/null | head -1) || true
  [ -n "$island" ] && break
  sleep 0.1
done
[ -n "$island" ] || { echo "no web process" >&2; exit 1; }
sleep 25
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); back end $pimu, island page $island; $seconds s"
perf record -q -g -o "$home/perf.data" -p "$pimu,$island" -- sleep "$seconds" 2>/dev/null
# perf may end on a closed pipe (head): that is not a failure.
set +o pipefail
report() { perf report -i "$home/perf.data" -q -g none "$@" 2>/dev/null; }
echo "== by process and thread (share of all samples)"
report --no-children --sort pid | head -10
echo "== by thread name and library"
report --no-children --sort comm,dso | head -16
echo "== the kernel's entry points, the island page's main thread"
report --children --comm WebKitWebProces --sort sym |
  grep -E '\[k\] (asm_exc_page_fault|__x64_sys_munmap|__x64_sys_madvise|__x64_sys_futex|__do_sys_memfd_create|__x64_sys_recvmsg|__x64_sys_sendmsg)$' || true
echo "== painting in the back end"
report --no-children --sort dso --pid "$pimu" | grep -E 'cairo|pixman' || echo "    (none)"
