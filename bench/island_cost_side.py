#!/usr/bin/env python3
"""Two builds' island cost side by side under the same load: runs bench/island_cost.py for each
build in turn, `rounds` times (A, B, A, B, ...), and prints for each state the CPU of all Pimu
processes together, of the back end and of the island's web process, each build's runs in a row.

Usage: [PEEK_WAIT=s] bench/island_cost_side.py <build A> <build B> [states, default peek,work]
                                               [rounds, default 2]"""
import os, re, subprocess, sys

here = os.path.dirname(os.path.abspath(__file__))
builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
states = sys.argv[3] if len(sys.argv) > 3 else "peek,work"
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2
# Both builds get the same time after the window shows before the peek is measured: long enough on
# a loaded machine for the greeting to end and the bar to rest.
peek_wait = float(os.environ.get("PEEK_WAIT", "40"))


def run(build):
    """{state: {"all": %, "back end": %, "island page": %}} of one run of island_cost.py."""
    done = subprocess.run([sys.executable, os.path.join(here, "island_cost.py"), build, states],
                          capture_output=True, text=True, env={**os.environ, "PEEK_WAIT": str(peek_wait)})
    out = done.stdout
    print(out, done.stderr[-2000:], flush=True)
    figures, state = {}, None
    for line in out.splitlines():
        m = re.match(r"^(\w+): .*: \d+ s, load average", line)
        if m:
            state = m.group(1)
            figures[state] = {}
            continue
        m = re.match(r"^\s+(back end|island page|all together)\s+\d+ ticks\s+([\d.]+) % of one core", line)
        if m and state:
            figures[state]["all" if m.group(1) == "all together" else m.group(1)] = float(m.group(2))
    return figures


results = {b: [] for b in builds}
for r in range(rounds):
    for b in builds:
        results[b].append(run(b))
        print(f"round {r + 1}, {b}: {results[b][-1]}", flush=True)

print(f"\n% of one core, all Pimu processes (back end + island page), {rounds} runs each, "
      f"{os.cpu_count()} processors")
for state in states.split(","):
    print(f"{state}:")
    for b in builds:
        runs = [f[state] for f in results[b] if state in f]
        cells = ", ".join(f"{f.get('all', 0):.2f} ({f.get('back end', 0):.2f} + {f.get('island page', 0):.2f})"
                          for f in runs)
        low = min((f.get("all", 0) for f in runs), default=0)
        print(f"    {b}: {cells}; lowest {low:.2f}")
