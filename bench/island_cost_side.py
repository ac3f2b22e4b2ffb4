#!/usr/bin/env python3
"""Two builds' island cost side by side under the same load: runs bench/island_cost.py for each
build in turn, `rounds` times (A, B, A, B, ...), and prints for each state the CPU of all Pimu
processes together, of the back end, of the island's web process and of the X server, each build's
runs in a row, and the medians. With PIN=<processors> (taskset's list, e.g. 2,3) every run, its X
server and its web processes included, keeps to those processors, so that both builds share the same
ones while other work runs on the rest of the machine. With PIN="<A's> <B's>" (e.g. "2,3 4,5") both
builds run at the same time, each on its own processors, so that both meet the same load.

Usage: [PEEK_WAIT=s] [PIN=list] bench/island_cost_side.py <build A> <build B> [states, default peek,work]
                                                          [rounds, default 2]"""
import os, re, statistics, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
states = sys.argv[3] if len(sys.argv) > 3 else "peek,work"
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2
# Both builds get the same time after the window shows before the peek is measured: long enough on
# a loaded machine for the greeting to end and the bar to rest.
peek_wait = float(os.environ.get("PEEK_WAIT", "40"))


pins = os.environ.get("PIN", "").split()


def run(build, pin):
    """{state: {"all": %, "back end": %, "island page": %, "X server": %, "with the X server": %}} of
    one run of island_cost.py, by clock ticks; the same keys after "run " by run time."""
    pin = ["taskset", "-c", pin] if pin else []
    done = subprocess.run(pin + [sys.executable, os.path.join(here, "island_cost.py"), build, states],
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
        m = re.match(r"^\s+(back end|island page|all together|X server|with the X server)\s+\d+ ticks\s+([\d.]+) % of one core"
                     r"(?: \(run time\s+([\d.]+) %\))?", line)
        if m and state:
            key = "all" if m.group(1) == "all together" else m.group(1)
            figures[state][key] = float(m.group(2))
            if m.group(3) is not None:
                figures[state]["run " + key] = float(m.group(3))
    return figures


results = {b: [] for b in builds}
for r in range(rounds):
    if len(pins) == 2:
        with ThreadPoolExecutor(2) as pool:
            done = list(pool.map(run, builds, pins))
        for b, f in zip(builds, done):
            results[b].append(f)
            print(f"round {r + 1}, {b}: {f}", flush=True)
        continue
    for b in builds:
        results[b].append(run(b, pins[0] if pins else None))
        print(f"round {r + 1}, {b}: {results[b][-1]}", flush=True)

print(f"\n% of one core: all Pimu processes (back end + island page) + the X server, {rounds} runs each, "
      f"{os.cpu_count()} processors, pinned to {' and '.join(pins) or 'none'}")
for state in states.split(","):
    print(f"{state}:")
    for b in builds:
        runs = [f[state] for f in results[b] if state in f]
        cells = ", ".join(f"{f.get('all', 0):.2f} ({f.get('back end', 0):.2f} + {f.get('island page', 0):.2f})"
                          f" + X {f.get('X server', 0):.2f}" for f in runs)
        med = {k: statistics.median([f.get(k, 0) for f in runs]) if runs else 0
               for k in ("all", "X server", "with the X server")}
        print(f"    {b}: {cells}; median {med['all']:.2f} + X {med['X server']:.2f} = {med['with the X server']:.2f}")
        timed = [f for f in runs if "run all" in f]
        if timed:
            cells = ", ".join(f"{f['run all']:.3f} ({f.get('run back end', 0):.3f} + {f.get('run island page', 0):.3f})"
                              f" + X {f.get('run X server', 0):.3f}" for f in timed)
            mid = {k: statistics.median([f.get(k, 0) for f in timed])
                   for k in ("run all", "run X server", "run with the X server")}
            print(f"      run time: {cells}; median {mid['run all']:.3f} + X {mid['run X server']:.3f}"
                  f" = {mid['run with the X server']:.3f}")
