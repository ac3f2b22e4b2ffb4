# Shell functions the whole-program benchmarks share: CPU clock ticks read from /proc for Pimu, its
# web processes and their threads. Sourced, not run.

# utime + stime of one process, in clock ticks.
own_ticks() {
  [ -r /proc/$1/stat ] && awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/$1/stat || echo 0
}

# utime + stime of every descendant of a process.
child_ticks() {
  local total=0 pids next p
  pids=$(cat /proc/$1/task/*/children 2>/dev/null | tr '\n' ' ')
  while [ -n "$(echo $pids)" ]; do
    next=""
    for p in $pids; do
      total=$((total + $(own_ticks $p)))
      next="$next $(cat /proc/$p/task/*/children 2>/dev/null | tr '\n' ' ')"
    done
    pids=$next
  done
  echo $total
}

# The web processes of a process in the order they started (Pimu makes its windows in the order
# island, settings, pet).
web_processes() {
  cat /proc/$1/task/*/children 2>/dev/null | tr ' ' '\n' | grep . | while read -r p; do
    case "$(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null)" in *WebKitWebProcess*) echo "$p" ;; esac
  done | sort -n
}

# "pid/thread-name/tid ticks wake-ups" for every thread of a process and of its direct children (the
# wake-ups are the thread's context switches: on a busy machine they count the work of a thread that
# sleeps and wakes often better than its ticks do).
threads() {
  local p t
  for p in $1 $(cat /proc/$1/task/*/children 2>/dev/null); do
    for t in /proc/$p/task/*; do
      echo "$p/$({ tr ' ' _ <$t/comm; } 2>/dev/null)/${t##*/} $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' $t/stat 2>/dev/null) $(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' $t/status 2>/dev/null)"
    done
  done | sort
}

# The pages of Pimu's web processes, in the order they start.
pages=(island settings pet)

# One sample of $seconds: the CPU of Pimu ($pimu) and of all its descendants, of each web process by
# its page, and the busiest threads (the first $busiest of them, plus every thread whose
# "pid/name" matches $always, when set). Writes its thread lists into $home.
sample() {
  local label=$1 own0 web0 own1 web1 x0=0 x1=0 i p listed counted ended s st
  local -a procs before after
  mapfile -t procs < <(web_processes $pimu)
  # The thread list takes seconds on a busy machine (a few programs per thread): it is read first
  # and last, and every share is over the time that really passed, not the planned seconds.
  listed=$EPOCHREALTIME
  threads $pimu >"$home/threads.before"
  counted=$EPOCHREALTIME
  own0=$(own_ticks $pimu)
  web0=$(child_ticks $pimu)
  for i in "${!procs[@]}"; do before[i]=$(own_ticks ${procs[i]}); done
  [ -z "${xserver:-}" ] || x0=$(own_ticks $xserver)
  sleep "$seconds"
  [ -z "${xserver:-}" ] || x1=$(own_ticks $xserver)
  own1=$(own_ticks $pimu)
  web1=$(child_ticks $pimu)
  for i in "${!procs[@]}"; do after[i]=$(own_ticks ${procs[i]}); done
  ended=$EPOCHREALTIME
  threads $pimu >"$home/threads.after"
  s=$(awk -v a="$counted" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
  st=$(awk -v a="$listed" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
  awk -v l="$label" -v a=$((own1 - own0)) -v b=$((web1 - web0)) -v s="$s" -v k="$tck" 'BEGIN {
    printf "%-26s Pimu %5.2f %%  web processes %5.2f %%  together %5.2f %% of one core (%d + %d ticks in %.1f s)\n",
      l, 100 * a / k / s, 100 * b / k / s, 100 * (a + b) / k / s, a, b, s }'
  # The X server's work for the program (set $xserver when nothing else draws on its display).
  [ -z "${xserver:-}" ] || awk -v a=$((own1 - own0)) -v b=$((web1 - web0)) -v x=$((x1 - x0)) -v s="$s" -v k="$tck" 'BEGIN {
    printf "    X server %5.2f %% (%d ticks); with the X server %5.2f %% of one core\n", 100 * x / k / s, x, 100 * (a + b + x) / k / s }'
  for i in "${!procs[@]}"; do
    p=${procs[i]}
    awk -v l="${pages[i]:-web $i}" -v p=$p -v a=$((after[i] - before[i])) -v s="$s" -v k="$tck" 'BEGIN {
      printf "    %-22s web process %-8d %5.2f %% (%d ticks)\n", l " page", p, 100 * a / k / s, a }'
  done
  join "$home/threads.before" "$home/threads.after" 2>/dev/null |
    awk -v always="${always:-^$}" -v s="$st" '$4 > $2 || $5 > $3 + s || $1 ~ always {
      sub(/\/[0-9]+$/, "", $1); printf "    %-40s %4d ticks %6.1f wake-ups/s\n", $1, $4 - $2, ($5 - $3) / s }' |
    sort -k2 -rn | awk -v always="${always:-^$}" -v n="${busiest:-4}" '$1 ~ always || k++ < n'
}
