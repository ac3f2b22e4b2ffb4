#!/usr/bin/env python3
"""What the island costs while coding agents work: CPU ticks and proportional memory (PSS) of Pimu and
of each of its child processes, in the states a user keeps it in all day. The real `pimu` runs in a
temporary HOME on a private Xvfb display with openbox; the agents are played by the real `pimu-hook`,
fed the JSON lines Claude Code gives its hooks. The pointer stays far from the island.

States (each measured after its own warm-up; CPU ticks per process and thread, each process's run time
as the scheduler counts it (the figure to read for states that cost little: a tick is 0.05 % of 20 s),
and wake-ups a second of the back end's main thread and of the threads that woke most):
  peek      the bar peeks on a fresh HOME after the greeting, nothing changes (20 s)
  folded    the island folded to its strip (20 s, or FOLDED_SECONDS); the memory baseline is read here
  work      three sessions at work, each making a Read tool call (PreToolUse, PostToolUse) every
            5 s, staggered (40 s, 5 s after the first calls)
  open      the island opened by a click on the peeking bar, the pointer still over it (20 s)
  hover     the open island with the pointer moving over it, 60 moves a second (20 s); also the
            frames that reached the island's window (X Damage, bench/damage_frames.c), the time
            between them and the run time of the back end, the island page and the X server a frame
  step      the 20 s starting 5 s after a single change: one more step of a session
  answered  the 20 s starting 5 s after a permission request the session answered
  day       a simulated working day: 10 sessions, N hook events (prompts, tool steps, file edits
            with diffs, permission requests) through `pimu-hook`; then the sessions end, the island
            folds and every process's memory (PSS, private and written) is compared with the
            baseline, the written memory also by the kind of mapping it is in; then 20 s more of
            the folded island at rest
With MALLOC_INFO=1 the island page's allocator is read as well (arenas and their free part, chunks
mapped on their own) at every state, through gdb.
Usage: bench/island_cost.py <build folder> [states, default peek,folded,work,step,answered,day]
                            [day events, default 50000]"""
import json, math, os, re, shutil, signal, subprocess, sys, tempfile, threading, time
from concurrent.futures import ThreadPoolExecutor
from bench_procs import children, read_display, start, stop, wait_for

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
states = (sys.argv[2] if len(sys.argv) > 2 else "peek,folded,work,step,answered,day").split(",")
day_events = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
hook = os.path.join(build, "pimu-hook")
here = os.path.dirname(os.path.abspath(__file__))
window = ""  # the island's X window
tck = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def ticks(stat_path):
    text = read(stat_path)
    if not text:
        return 0
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def pss_mb(pid):
    m = re.search(r"^Pss:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1)) / 1024 if m else 0.0


def private_mb(pid):
    """Memory only this process maps (USS). PSS also holds a share of every library page the process
    maps, divided by the number of processes on the machine mapping it: on a machine where other
    WebKit programs come and go it moves by tens of MB while the process itself does nothing."""
    text = read(f"/proc/{pid}/smaps_rollup")
    return sum(int(k) for k in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", text, re.M)) / 1024


def written_mb(pid):
    """Private pages the process wrote (Private_Dirty): its heaps, compiled code, stacks and library
    data it changed. Private memory also counts the clean pages of a library no other process on the
    machine maps at the moment, so it too moves with what other programs run; this does not."""
    m = re.search(r"^Private_Dirty:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1)) / 1024 if m else 0.0


def written_by_kind(pid):
    """Written memory (MB) by the kind of mapping it is in: the C library's main heap, anonymous
    mappings (other malloc arenas, WebKit's allocator and its garbage-collected heap), mappings both
    writable and executable (WebKit's compiled script code), anonymous mappings that are executable but
    not writable (the software GL renderer's compiled shaders), stacks and files."""
    kinds, kind = {}, None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        m = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ (\d+)\s*(.*)$", line)
        if m:
            perms, inode, name = m.group(1), m.group(2), m.group(3).strip()
            anonymous = inode == "0" and not name
            kind = ("code" if perms.startswith("rwx") else "heap" if name == "[heap]" else
                    "stack" if name.startswith("[stack") else
                    "shader code" if anonymous and perms.startswith("r-x") else
                    "anonymous" if anonymous else "files")
            continue
        m = re.match(r"^Private_Dirty:\s+(\d+) kB", line)
        if m and kind:
            kinds[kind] = kinds.get(kind, 0) + int(m.group(1)) / 1024
    return kinds


def malloc_summary(pid):
    """What the C library's allocator holds in a process, read by gdb through malloc_info: each arena
    of a megabyte or more (the main one and those of other threads) with the part of it that is free,
    and the chunks large enough to have a mapping of their own. Asked only with MALLOC_INFO=1: gdb
    stops the process for a moment."""
    out = os.path.join(home, f"malloc-{pid}.xml")
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", f'call (void*)fopen("{out}", "w")', "-ex", "set $f=$1",
                    "-ex", "call (int)malloc_info(0, $f)", "-ex", "call (int)fclose($f)"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    text = read(out)
    if not text:
        return "malloc_info not read"
    mb = lambda n: int(n) / 1048576
    arenas = []
    for nr, body in re.findall(r'<heap nr="(\d+)">(.*?)</heap>', text, re.S):
        system = re.search(r'<system type="current" size="(\d+)"/>', body).group(1)
        free = re.search(r'<total type="rest" count="\d+" size="(\d+)"/>', body).group(1)
        if mb(system) >= 1:
            arenas.append(f"{'main' if nr == '0' else 'arena ' + nr} {mb(system):.1f} ({mb(free):.1f} free)")
    count, size = re.findall(r'<total type="mmap" count="(\d+)" size="(\d+)"/>', text)[-1]
    return f"{', '.join(arenas)}; {count} chunks mapped on their own, {mb(size):.1f} MB"


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for task in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            for c in read(f"/proc/{p}/task/{task}/children").split():
                found.append(int(c))
                todo.append(int(c))
    return found


web_names = {}  # web process id -> its page's name


def processes(pimu):
    """(name, pid) of Pimu and its children; web processes named by their page, in start order
    (the island's first, then the settings window's and the pet window's). A page started afresh in
    a new web process takes the name its ended process had."""
    named = [("back end", pimu.pid)]
    webs = []
    for p in sorted(descendants(pimu.pid)):
        cmd = read(f"/proc/{p}/cmdline").replace("\0", " ")
        if "WebKitWebProcess" in cmd:
            webs.append(p)
        elif "WebKitNetworkProcess" in cmd:
            named.append(("network process", p))
        else:
            named.append((os.path.basename(cmd.split(" ")[0]) or str(p), p))
    for p in [p for p in web_names if p not in webs]:
        del web_names[p]
    pages = ["island page", "settings page", "pet page"]
    for p in webs:
        if p not in web_names:
            free = [n for n in pages if n not in web_names.values()]
            web_names[p] = free[0] if free else f"web {len(web_names)}"
        named.append((web_names[p], p))
    return named


def thread_ticks(pids):
    out = {}
    for name, p in pids:
        for t in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            out[(name, read(f"/proc/{p}/task/{t}/comm").strip(), t)] = ticks(f"/proc/{p}/task/{t}/stat")
    return out


def run_ns(pids):
    """Each thread's run time as the scheduler counts it (/proc/*/schedstat, nanoseconds at every
    switch): a process that wakes a few times a second for microseconds takes no clock tick in a
    sample, but shows here."""
    out = {}
    for name, p in pids:
        for t in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            text = read(f"/proc/{p}/task/{t}/schedstat").split()
            if text:
                out[(p, t)] = int(text[0])
    return out


def run_share(before, after, pid, wall):
    """% of one core that the threads of `pid` alive at the end ran during the sample."""
    ns = sum(v - before.get(k, 0) for k, v in after.items() if k[0] == pid)
    return 100 * ns / 1e9 / wall


def thread_wakeups(pids):
    """Times each thread slept and was woken (voluntary context switches): unlike its ticks, this
    does not depend on how busy the machine is, and a thread that wakes often for a few microseconds
    shows here though it takes no tick."""
    out = {}
    for name, p in pids:
        for t in os.listdir(f"/proc/{p}/task") if os.path.isdir(f"/proc/{p}/task") else []:
            m = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", read(f"/proc/{p}/task/{t}/status"), re.M)
            if m:
                out[(name, read(f"/proc/{p}/task/{t}/comm").strip(), t)] = int(m.group(1))
    return out


def measure(label, seconds, pimu, during=None):
    procs = processes(pimu)
    before = {p: ticks(f"/proc/{p}/stat") for _, p in procs}
    x0 = ticks(f"/proc/{xserver_pid}/stat")
    threads0 = thread_ticks(procs)
    wakes0 = thread_wakeups(procs)
    xproc = [("X server", xserver_pid)]
    run0 = run_ns(procs + xproc)
    log0 = read(os.path.join(data, "pimu.log"))
    load0 = os.getloadavg()[0]
    t0 = time.monotonic()
    if during:
        frames = during(seconds)
    else:
        frames = None
        time.sleep(seconds)
    wall = time.monotonic() - t0
    threads1 = thread_ticks(procs)
    run1 = run_ns(procs + xproc)
    total = 0
    run_total = 0.0
    print(f"{label}: {wall:.0f} s, load average {load0:.1f} → {os.getloadavg()[0]:.1f}")
    for name, p in procs:
        if not os.path.exists(f"/proc/{p}/stat"):
            continue  # a short-lived helper process that has gone
        used = ticks(f"/proc/{p}/stat") - before[p]
        total += used
        ran = run_share(run0, run1, p, wall)
        run_total += ran
        print(f"    {name:18} {used:6d} ticks {100 * used / tck / wall:7.2f} % of one core (run time {ran:6.3f} %)"
              f"   PSS {pss_mb(p):6.1f} MB"
              f"   private {private_mb(p):6.1f} MB   written {written_mb(p):6.1f} MB")
        if name == "island page":
            print("        written by kind:" + ",".join(f" {kind} {mb:.1f}" for kind, mb in written_by_kind(p).items()) + " MB")
            if os.environ.get("MALLOC_INFO"):
                print(f"        C library's allocator, MB: {malloc_summary(p)}")
    print(f"    {'all together':18} {total:6d} ticks {100 * total / tck / wall:7.2f} % of one core"
          f" (run time {run_total:6.3f} %)")
    # The X server draws what the program asks it to and answers its requests: its ticks are the
    # program's cost as well (nothing else runs on this display but the window manager).
    xs = ticks(f"/proc/{xserver_pid}/stat") - x0
    x_ran = run_share(run0, run1, xserver_pid, wall)
    print(f"    {'X server':18} {xs:6d} ticks {100 * xs / tck / wall:7.2f} % of one core (run time {x_ran:6.3f} %)")
    print(f"    {'with the X server':18} {total + xs:6d} ticks {100 * (total + xs) / tck / wall:7.2f} % of one core"
          f" (run time {run_total + x_ran:6.3f} %)")
    if frames:
        print(f"    {frames}")
        m = re.match(r"frames (\d+) in ([\d.]+) s", frames)
        if m and int(m.group(1)):
            page_ms = sum(v - run0.get(k, 0) for k, v in run1.items() if k[0] in dict(procs).values()) / 1e6
            x_ms = sum(v - run0.get(k, 0) for k, v in run1.items() if k[0] == xserver_pid) / 1e6
            n = int(m.group(1))
            print(f"    a frame: {page_ms / n:.2f} ms of run time in the program, {x_ms / n:.2f} ms in the X server,"
                  f" {n / float(m.group(2)):.1f} frames a second")
    busiest = sorted(((threads1[k] - v, k) for k, v in threads0.items() if k in threads1), reverse=True)[:6]
    for used, (name, comm, _) in busiest:
        if used > 0:
            print(f"      thread {name}/{comm}: {used} ticks")
    # Wake-ups a second: the back end's main thread (its thread id is the process's) and the
    # threads that woke most.
    wakes1 = thread_wakeups(procs)
    woke = sorted(((wakes1[k] - v, k) for k, v in wakes0.items() if k in wakes1), reverse=True)
    main_key = ("back end", read(f"/proc/{pimu.pid}/comm").strip(), str(pimu.pid))
    if main_key in wakes0 and main_key in wakes1:
        print(f"      back end's main thread: {wakes1[main_key] - wakes0[main_key]} wake-ups"
              f" ({(wakes1[main_key] - wakes0[main_key]) / wall:.2f} a second)")
    for n, (name, comm, _) in woke[:6]:
        if n > 0:
            print(f"      thread {name}/{comm}: {n / wall:.2f} wake-ups a second")
    # Whether the island's window drew the bar itself meanwhile, or showed its page.
    logged = read(os.path.join(data, "pimu.log"))[len(log0):]
    shown, handed = logged.count("shows its page again"), logged.count("draws its compact bar")
    moved = logged.count("moves its bar's shape itself")
    if shown or handed or moved:
        print(f"    the window took the bar {handed} times, moved its shape itself (a fold or a peek) {moved} times"
              f" and showed the page again {shown} times")
    return procs


home = tempfile.mkdtemp(prefix="pc-", dir="/tmp")
data = os.path.join(home, ".local/share/Pimu")
sock_path = os.path.join(data, "run/pimu.sock")
env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
for k in ("XDG_DATA_HOME", "WAYLAND_DISPLAY", "PIMU_PAGE_CLOCK_RATE"):
    env.pop(k, None)
bus_pid = None
xserver_pid = 0


def send(event, session, **fields):
    """One hook call through the real hook program, as Claude Code makes it."""
    line = json.dumps(dict({"session_id": session, "cwd": f"/tmp/project-{session}", "hook_event_name": event}, **fields))
    subprocess.run([hook, event], input=line.encode(), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=150)


def tool_call(session, n):
    tool = {"tool_name": "Read", "tool_input": {"file_path": f"/tmp/project-{session}/src/file{n % 40}.cpp"}}
    send("PreToolUse", session, **tool)
    send("PostToolUse", session, tool_response={"type": "text"}, **tool)


def begin(session):
    send("SessionStart", session, source="startup")
    send("UserPromptSubmit", session, prompt="Tidy the parser and run its tests")


def permission(session):
    """A permission request the session answers in its terminal: the next prompt ends the wait."""
    tool = {"tool_name": "Bash", "tool_input": {"command": "make test", "description": "Run the tests"}}
    send("PreToolUse", session, **tool)
    asked = threading.Thread(target=send, args=("PermissionRequest", session), kwargs=tool)
    asked.start()
    time.sleep(1)
    send("UserPromptSubmit", session, prompt="yes, go on")
    asked.join()


def folded(window):
    out = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    w = re.search(r"Width: (\d+)", out)
    h = re.search(r"Height: (\d+)", out)
    return bool(w and h) and (w.group(1), h.group(1)) == ("240", "6")


def working_day(total):
    """10 sessions in parallel, each turn a prompt, tool steps (every third one a file edit with its
    diff), now and then a permission request, and a stop."""
    per_session = total // 10
    edit_text = "\n".join(f"    line {i} of the old function" for i in range(30))

    def session_day(k):
        s = f"day-{k}"
        sent = 0
        send("SessionStart", s, source="startup")
        sent += 1
        turn = 0
        while sent < per_session:
            send("UserPromptSubmit", s, prompt=f"Turn {turn}: fix the failing test in module {turn % 17} " + "x" * 200)
            sent += 1
            for step in range(12):
                if sent >= per_session - 1:
                    break
                if step % 3 == 2:
                    tool = {"tool_name": "Edit", "tool_input": {"file_path": f"/tmp/project-{s}/src/m{step}.cpp",
                                                                 "old_string": edit_text,
                                                                 "new_string": edit_text.replace("old", f"new {turn}")}}
                else:
                    tool = {"tool_name": "Read", "tool_input": {"file_path": f"/tmp/project-{s}/src/m{step}.cpp"}}
                send("PreToolUse", s, **tool)
                send("PostToolUse", s, tool_response={"type": "text"}, **tool)
                sent += 2
            if turn % 10 == 9:
                permission(s)
                sent += 3
            send("Stop", s)
            sent += 1
            turn += 1
        send("SessionEnd", s, reason="exit")
        return sent + 1

    with ThreadPoolExecutor(10) as pool:
        return sum(pool.map(session_day, range(10)))


def pointer_circle(seconds):
    """The pointer goes round a circle over the open island, 60 moves a second, from one xdotool
    process (one X connection) so that the moves themselves cost the X server little."""
    moves = []
    for i in range(int(seconds * 60)):
        a = i * 2 * math.pi / 90
        moves += ["mousemove", str(int(960 + 90 * math.cos(a))), str(int(150 + 60 * math.sin(a))), "sleep", "0.016"]
    subprocess.run(["xdotool"] + moves, env=env)


def damage_frames():
    """The frame counter, built once into the temporary HOME."""
    exe = os.path.join(home, "damage_frames")
    if not os.path.exists(exe):
        subprocess.run(["cc", "-O2", "-o", exe, os.path.join(here, "damage_frames.c"), "-lXdamage", "-lXfixes", "-lX11"],
                       check=True)
    return exe


def counted_circle(seconds):
    """pointer_circle with the frames that reached the island's window counted meanwhile."""
    counter = subprocess.Popen([damage_frames(), window], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               env=env)
    pointer_circle(seconds)
    out, _ = counter.communicate()
    return out.strip()


def open_island(pimu):
    """A click on the peeking bar opens the island: its page is shown again. The pointer then rests
    over the open island, later goes round over it, and at last leaves it, so that it folds."""
    log = os.path.join(data, "pimu.log")
    shown = read(log).count("shows its page again")
    subprocess.run(["xdotool", "mousemove", "960", "10", "click", "1"], env=env)
    wait_for(lambda: read(log).count("shows its page again") > shown, 60, "the open island's page")
    subprocess.run(["xdotool", "mousemove", "960", "150"], env=env)
    time.sleep(5)  # the spring of the opening settles
    if "open" in states:
        measure("open: the island open, the pointer still over it", 20, pimu)
    if "hover" in states:
        measure("hover: the pointer goes round over the open island, 60 moves a second", 20, pimu,
                during=counted_circle)
    subprocess.run(["xdotool", "mousemove", "960", "900"], env=env)


def main():
    global bus_pid, xserver_pid, window
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    children.append(xvfb)
    xserver_pid = xvfb.pid
    os.close(w)
    env["DISPLAY"] = read_display(r)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=env).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
    bus_pid = int(bus[1])
    start(["openbox", "--sm-disable"], env=env)
    pimu = start([os.path.join(build, "pimu")], env=env)
    wait_for(lambda: os.path.exists(sock_path), 120, "the hook socket")
    def find_window():
        global window
        if xvfb.poll() is not None:
            raise SystemExit("the X server ended before the island showed")
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pimu$"], env=env,
                                capture_output=True, text=True).stdout.split("\n")[0]
        return window != ""

    wait_for(find_window, 240, "the island window")
    # On a loaded machine the web processes may start well after the window.
    wait_for(lambda: sum(n.endswith("page") for n, _ in processes(pimu)) >= 3, 300, "the three web processes")
    # The greeting ends about 5.3 s after the page loaded; the bar then peeks for a minute. On a
    # loaded machine the greeting and the fold take longer: PEEK_WAIT gives them more seconds.
    time.sleep(float(os.environ.get("PEEK_WAIT", "12")))
    subprocess.run(["xdotool", "mousemove", "960", "900"], env=env)
    print(f"Pimu from {build}; clock ticks of {tck} per second; {os.cpu_count()} processors")
    baseline = {}
    if "peek" in states:
        measure("peek: the bar peeks on a fresh HOME, nothing changes", 20, pimu)
    if "open" in states or "hover" in states:
        open_island(pimu)
    if "folded" in states or "day" in states:
        wait_for(lambda: folded(window), 120, "the fold to the strip")
        time.sleep(5)
        procs = measure("folded: the island rests as its strip", float(os.environ.get("FOLDED_SECONDS", "20")), pimu)
        baseline = {name: (pss_mb(p), private_mb(p), written_mb(p), written_by_kind(p)) for name, p in procs}
    sessions = ["work-a", "work-b", "work-c"]
    if "work" in states:
        for s in sessions:
            begin(s)
        stop_work = threading.Event()

        def agents():
            n = 0
            while not stop_work.is_set():
                for s in sessions:
                    tool_call(s, n)
                    if stop_work.wait(5 / len(sessions)):
                        return
                n += 1

        worker = threading.Thread(target=agents)
        worker.start()
        time.sleep(5)
        measure("work: three sessions, a Read tool call from each every 5 s", 40, pimu)
        stop_work.set()
        worker.join()
    if "step" in states:
        for s in sessions:
            send("Stop", s)
        time.sleep(3)
        tool_call(sessions[0], 999)
        time.sleep(5)
        measure("step: 5 s after one more step of a session, nothing changes", 20, pimu)
    if "answered" in states:
        permission(sessions[1])
        send("Stop", sessions[1])
        time.sleep(5)
        measure("answered: 5 s after an answered permission request, nothing changes", 20, pimu)
    for s in sessions:
        send("SessionEnd", s, reason="exit")
    if "day" in states:
        t0 = time.monotonic()
        holder = {}
        procs = measure(f"day: 10 sessions, {day_events} hook events through pimu-hook", 0, pimu,
                        during=lambda _: holder.setdefault("sent", working_day(day_events)))
        print(f"    sent {holder['sent']} hook events in {time.monotonic() - t0:.0f} s")
        wait_for(lambda: folded(window), 300, "the fold to the strip after the day")
        time.sleep(30)
        renewed = read(os.path.join(data, "pimu.log")).count("starts afresh in a new web process")
        print(f"memory after the day, the sessions ended and the island folded (baseline: the first fold;"
              f" the island's page started afresh {renewed} times):")
        for name, p in processes(pimu):
            now = (pss_mb(p), private_mb(p), written_mb(p), written_by_kind(p))
            was = baseline.get(name)
            line = f"    {name:18}"
            for kind, k in (("PSS", 0), ("private", 1), ("written", 2)):
                change = f"{100 * (now[k] - was[k]) / was[k]:+6.1f} %" if was and was[k] else "   (new)"
                line += f"   {kind} {now[k]:6.1f} MB (baseline {was[k] if was else 0:6.1f} MB, {change})"
            print(line)
            if was:
                print("        written by kind:" + ",".join(
                    f" {kind} {was[3].get(kind, 0):.1f} → {now[3].get(kind, 0):.1f}"
                    for kind in ("heap", "anonymous", "code", "shader code", "stack", "files")) + " MB")
            if name == "island page" and os.environ.get("MALLOC_INFO"):
                print(f"        C library's allocator, MB: {malloc_summary(p)}")
        measure("after the day: the island rests as its strip again, the sessions ended", 20, pimu)


try:
    main()
finally:
    for p in reversed(children):
        stop(p)
    if bus_pid:
        try:
            os.kill(bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if os.environ.get("KEEP"):
        print("kept", home)
    else:
        shutil.rmtree(home, ignore_errors=True)
