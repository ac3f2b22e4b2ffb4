#!/usr/bin/env bash
# CPU of the whole Pimu process while voice mode listens in a quiet room, against the same program
# with voice mode off. Runs the real program in a temporary HOME on a private Xvfb display with
# openbox and a private PulseAudio server whose one microphone hears a silent null sink; the speech
# servers are the test stand-ins (tests/fixtures/cli), which are not asked anything in a quiet room.
# The figure is Pimu's own process (every thread: the listening thread, the microphone's PulseAudio
# client thread, the GTK main loop, the runtime); its web processes and the speech servers are
# children and are shown apart.
# Each sample also shows every thread's run time as the scheduler counts it, with its wake-ups and
# preemptions (bench/thread_wakeups.py), and the load average it was taken at.
# The sound server shares memory with its clients as a desktop's PulseAudio or PipeWire does
# ("shm"); with "noshm" the audio travels through the socket instead, as the tests' servers do.
# Usage: bench/voice_idle.sh [build dir] [seconds per sample, default 30] [both|on|off, default both]
#   [shm|noshm, default shm]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  cd "$(dirname "$0")/.."
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" --inside "$build" "${2:-30}" "${3:-both}" "${4:-shm}"
fi
build=$2
seconds=$3
which=$4
shm=$5
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
home=$(mktemp -d /tmp/pimu-bench.XXXXXX)
pimu=""
pulse=""
trap 'kill $pimu $pulse $wm 2>/dev/null; wait $pimu $pulse 2>/dev/null; rm -rf "$home"' EXIT

# The sound server: a silent room the microphone listens to, speakers for the rest.
mkdir -p "$home/pulse/run"
cat >"$home/pulse/test.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$home/pulse/native
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=room
set-default-sink speakers
EOF
HOME=$home/pulse XDG_RUNTIME_DIR=$home/pulse/run pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disable-shm=$([ "$shm" = noshm ] && echo yes || echo no) -F "$home/pulse/test.pa" \
  >"$home/pulse.log" 2>&1 &
pulse=$!
export PULSE_SERVER=unix:$home/pulse/native
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl load-module module-virtual-source source_name=quiet_mic master=room.monitor >/dev/null

# The stand-in speech engine on PATH and two model files: voice mode is ready.
mkdir -p "$home/bin" "$home/fake" "$home/.local/share/Pimu/voice"
cp tests/fixtures/cli/whisper_cli.py "$home/bin/whisper-cli"
cp tests/fixtures/cli/whisper_server.py "$home/bin/whisper-server"
chmod +x "$home/bin/whisper-cli" "$home/bin/whisper-server"
echo '{}' >"$home/fake/scenario.json"
for f in ggml-tiny.en.bin ggml-base.bin; do echo model >"$home/.local/share/Pimu/voice/$f"; done
export PATH=$home/bin:$PATH PIMU_FAKE_DIR=$home/fake

tck=$(getconf CLK_TCK)
. bench/lib.sh
always='pimu-voice|pimu-io|pulse'
busiest=4

# Starts Pimu with voice mode on or off and waits until it is resting.
run_pimu() {
  echo "{\"voiceEnabled\": $1}" >"$home/.local/share/Pimu/settings.json"
  HOME=$home XDG_DATA_HOME=$home/.local/share "$build/pimu" >"$home/pimu.out" 2>&1 &
  pimu=$!
  local id=""
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name '^Pimu$' 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no island window" >&2; cat "$home/pimu.out" >&2; exit 1; }
  if [ "$1" = true ]; then
    for _ in $(seq 1200); do
      grep -q "voice: microphone 0 open" "$home/.local/share/Pimu/pimu.log" 2>/dev/null && break
      sleep 0.1
    done
    grep -q "voice: microphone 0 open" "$home/.local/share/Pimu/pimu.log" ||
      { echo "voice mode did not open the microphone" >&2; cat "$home/.local/share/Pimu/pimu.log" >&2; exit 1; }
  fi
  # The greeting and the island's first minute of peeking are over before the sample.
  sleep 70
}

stop_pimu() {
  kill $pimu
  wait $pimu 2>/dev/null || true
  pimu=""
}

# The clock-tick sample and the scheduler's figures over the same seconds.
both_samples() {
  python3 bench/thread_wakeups.py $pimu "$seconds" 8 >"$home/wakeups.txt" &
  local waker=$!
  sample "$1"
  wait $waker
  cat "$home/wakeups.txt"
}

if [ "$which" != on ]; then
  run_pimu false
  both_samples "voice mode off"
  stop_pimu
fi
if [ "$which" != off ]; then
  run_pimu true
  both_samples "voice mode on, quiet room"
  stop_pimu
fi
