#!/usr/bin/env bash
# A picture of the island's bar with three coding-agent sessions at work: the real program in a
# temporary HOME on a private Xvfb display with openbox and xcompmgr (so the transparent window
# shows what lies under it); the sessions report through the real `pimu-hook`. COMPOSITOR=picom
# or COMPOSITOR=none takes it under picom or without a compositor; SETTINGS='{"language": "ar"}'
# starts it with those settings. More pictures beside it: NAME-peek.png, the bar peeking on the
# fresh HOME before the sessions start; NAME-open.png, the island the pointer opened over the
# sessions; NAME-folded.png, the bar folded to its strip a minute after.
# Usage: [COMPOSITOR=xcompmgr|picom|none] [SETTINGS=json] bench/island_shot.sh [build dir]
#        [picture, default island-bar.png]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build=$(cd "${1:-build}" && pwd)
  out=$(realpath -m "${2:-island-bar.png}")
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" bash "$0" --inside "$build" "$out"
fi
build=$2
out=$3
export NO_AT_BRIDGE=1
home=$(mktemp -d /tmp/pimu-shot.XXXXXX)
# A plain blue desktop, so that the bar's black shows against it (the display never resets, or it
# would forget the colour as soon as xsetroot leaves).
xsetroot -solid "#3a6ea5"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
case "${COMPOSITOR:-xcompmgr}" in
  xcompmgr) xcompmgr >/dev/null 2>&1 & ;;
  picom) picom --backend xrender --config /dev/null >/dev/null 2>&1 & ;;
  *) true & ;;
esac
comp=$!
pimu=""
trap 'kill $pimu $comp $wm 2>/dev/null; wait $pimu 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/.local/share/Pimu"
[ -n "${SETTINGS:-}" ] && printf '%s' "$SETTINGS" >"$home/.local/share/Pimu/settings.json"
HOME=$home "$build/pimu" >"$home/pimu.out" 2>&1 &
pimu=$!

for _ in $(seq 600); do
  xdotool search --onlyvisible --name '^Pimu$' >/dev/null 2>&1 && break
  sleep 0.1
done
# The greeting ends about 5.3 s after the page loaded; the bar then peeks.
sleep 25
xdotool mousemove 960 900
sleep 2
import -window root -crop 720x200+600+0 "${out%.png}-peek.png"

hook() {
  HOME=$home "$build/pimu-hook" "$1"
}
for s in one two three; do
  echo "{\"session_id\":\"$s\",\"cwd\":\"/tmp/project-$s\",\"source\":\"startup\"}" | hook SessionStart
  echo "{\"session_id\":\"$s\",\"cwd\":\"/tmp/project-$s\",\"prompt\":\"Tidy the parser\"}" | hook UserPromptSubmit
  echo "{\"session_id\":\"$s\",\"cwd\":\"/tmp/project-$s\",\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"/tmp/project-$s/parser.cpp\"}}" | hook PreToolUse
  echo "{\"session_id\":\"$s\",\"cwd\":\"/tmp/project-$s\",\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"/tmp/project-$s/parser.cpp\"}}" | hook PostToolUse
done
sleep 3
id=$(xdotool search --onlyvisible --name "^Pimu$" | head -n1)
xwininfo -id "$id" | grep -E "Absolute|Width|Height" >&2
import -window root -crop 720x200+600+0 "$out"
xdotool mousemove 960 8
sleep 2
import -window root -crop 720x400+600+0 "${out%.png}-open.png"
xdotool mousemove 960 900
sleep 75
import -window root -crop 720x200+600+0 "${out%.png}-folded.png"
grep -h "compact bar\|page again" "$home/.local/share/Pimu/pimu.log" | sort -u >&2 || true
echo "$out"
