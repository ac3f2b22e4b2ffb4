#!/usr/bin/env python3
"""CPU and wake-ups of every thread of a process and of its children over a sample:
`thread_wakeups.py PID SECONDS [THREADS]`. Prints the load average, each process's share of one
core and the busiest THREADS threads (default 6) by wake-ups.

Two CPU figures: clock ticks from /proc/*/stat, which the kernel charges to whichever thread runs
when its timer interrupt fires, and the scheduler's own run time from /proc/*/schedstat, counted
in nanoseconds at every switch. A thread that wakes often for a few microseconds is measured far
better by the second. Wake-ups are voluntary context switches (the thread slept and was woken);
preemptions (involuntary switches, which grow with the machine's load rather than with the
thread's work) are shown apart."""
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


def read_thread(base):
    with open(base + "/comm") as f:
        name = f.read().strip()
    with open(base + "/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(base + "/schedstat") as f:
        run_ns = int(f.read().split()[0])
    voluntary = preempted = 0
    with open(base + "/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches"):
                voluntary = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches"):
                preempted = int(line.split()[1])
    return name, (int(fields[11]) + int(fields[12]), run_ns, voluntary, preempted)


def snapshot(root):
    threads = {}
    for pid in [root] + children(root):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                name, counts = read_thread(f"/proc/{pid}/task/{tid}")
            except (OSError, IndexError, ValueError):
                continue
            threads[(pid, name, tid)] = counts
    return threads


def process_ticks(root):
    """Every process's ticks as the kernel totals them, threads that ended included."""
    totals = {}
    for pid in [root] + children(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            totals[pid] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return totals


def main():
    root, seconds = sys.argv[1], float(sys.argv[2])
    busiest = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    # Each figure is over the time that really passed between the two readings.
    started = time.monotonic()
    totals_before = process_ticks(root)
    before = snapshot(root)
    time.sleep(seconds)
    after = snapshot(root)
    totals_after = process_ticks(root)
    seconds = time.monotonic() - started
    per_process, rows = {}, []
    for key, now in after.items():
        was = before.get(key, (0, 0, 0, 0))
        ticks, run_ns, voluntary, preempted = (a - b for a, b in zip(now, was))
        t, n = per_process.get(key[0], (0, 0))
        per_process[key[0]] = (t + ticks, n + run_ns)
        rows.append((voluntary / seconds, preempted / seconds, ticks, run_ns, key))
    print(f"  load average {' '.join(load)}, {seconds:.1f} s")
    for pid, (ticks, run_ns) in per_process.items():
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            name = "?"
        whole = totals_after.get(pid, 0) - totals_before.get(pid, 0)
        print(f"  {name:<16} {pid:>8} {100 * run_ns / 1e9 / seconds:6.2f} % of one core run time"
              f" ({100 * ticks / TCK / seconds:5.2f} % by {ticks} ticks; {100 * whole / TCK / seconds:5.2f} % by"
              f" {whole} ticks with the threads that ended)")
    for rate, preempted, ticks, run_ns, (pid, name, _) in sorted(rows, reverse=True)[:busiest]:
        if rate >= 1 or ticks or run_ns:
            print(f"    {pid}/{name:<22} {100 * run_ns / 1e9 / seconds:6.3f} % run time {ticks:4d} ticks"
                  f" {rate:6.1f} wake-ups/s {preempted:5.1f} preempted/s")


main()
