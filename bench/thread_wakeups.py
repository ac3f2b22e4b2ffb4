#!/usr/bin/env python3
"""CPU ticks and wake-ups (context switches a second) of every thread of a process and of its
children over a sample: `thread_wakeups.py PID SECONDS`. Prints each process's share of one core
and the busiest threads by wake-ups."""
import os, sys, time

TCK = os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    return found


def snapshot(root):
    threads = {}
    for pid in [root] + children(root):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            base = f"/proc/{pid}/task/{tid}"
            try:
                with open(base + "/comm") as f:
                    name = f.read().strip()
                with open(base + "/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(base + "/status") as f:
                    switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
            except (OSError, IndexError):
                continue
            threads[(pid, name, tid)] = (int(fields[11]) + int(fields[12]), switches)
    return threads


def main():
    root, seconds = sys.argv[1], float(sys.argv[2])
    before = snapshot(root)
    time.sleep(seconds)
    after = snapshot(root)
    per_process, rows = {}, []
    for key, (ticks, switches) in after.items():
        t0, s0 = before.get(key, (0, 0))
        per_process[key[0]] = per_process.get(key[0], 0) + ticks - t0
        rows.append(((switches - s0) / seconds, ticks - t0, key))
    for pid, ticks in per_process.items():
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        print(f"  {name:<16} {pid:>8} {100 * ticks / TCK / seconds:5.1f} % of one core ({ticks} ticks)")
    for rate, ticks, (pid, name, _) in sorted(rows, reverse=True)[:6]:
        if rate >= 1 or ticks:
            print(f"    {pid}/{name:<22} {ticks:4d} ticks {rate:6.1f} wake-ups/s")


main()
