#!/usr/bin/env python3
"""Time from a hook's permission request to the island's acknowledgement, as the user would feel
it: the real program on a private Xvfb display with openbox, in a temporary HOME. Each round
writes a PermissionRequest on the hook socket, as the hook program does, and waits for the hook
socket's log line that the island took it ("shown on the island"), or gave up waiting for it after
the 0.8 s it allows ("island never acknowledged"). A Stop of the same session then releases the
card, and the next round starts.

Loads: "idle"; "busy", one spinning shell loop per processor this process may use; "chromium", the
island page tests (tests/web/island*.test.mjs, Node and Chromium) running over and over beside it.
Everything runs on the processors this process may use: start it under `taskset -c 0,1` for a
two-processor machine.
Usage: bench/island_ack.py <build folder> [rounds per load, default 20] [loads, default idle,busy,chromium]"""
import json, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
from bench_procs import children, read_display, start, stop, wait_for

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
loads = (sys.argv[3] if len(sys.argv) > 3 else "idle,busy,chromium").split(",")
source = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
cpus = sorted(os.sched_getaffinity(0))


home = tempfile.mkdtemp(prefix="pimu-ack-", dir="/tmp")
data = os.path.join(home, ".local/share/Pimu")
log_path = os.path.join(data, "pimu.log")
sock_path = os.path.join(data, "run/pimu.sock")
env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
env.pop("XDG_DATA_HOME", None)
env.pop("WAYLAND_DISPLAY", None)
try:
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-extension", "GLX"], pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    children.append(xvfb)
    os.close(w)
    env["DISPLAY"] = read_display(r)
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=env).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
    bus_pid = int(bus[1])
    start(["openbox", "--sm-disable"], env=env)
    pimu = start([os.path.join(build, "pimu")], env=env)
    wait_for(lambda: os.path.exists(sock_path), 120, "the hook socket")
    # The greeting plays first; the island then rests.
    time.sleep(10)

    def log_tail(offset):
        with open(log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")

    def send(event):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock_path)
        s.sendall((json.dumps(event) + "\n").encode())
        return s

    def round_trip(n):
        session = f"bench-{n}"
        base = {"session_id": session, "cwd": home}
        # The session's events up to the request, as Claude Code sends them.
        tool = {"tool_name": "Bash", "tool_input": {"command": "touch marker", "description": "Make the marker"}}
        send(dict(base, hook_event_name="SessionStart", source="startup")).close()
        send(dict(base, hook_event_name="UserPromptSubmit", prompt="do the task")).close()
        send(dict(base, hook_event_name="PreToolUse", **tool)).close()
        time.sleep(0.5)
        offset = os.path.getsize(log_path)
        t0 = time.perf_counter()
        s = send(dict(base, hook_event_name="PermissionRequest", **tool))
        outcome = None
        while outcome is None:
            text = log_tail(offset)
            if re.search(r"hook id=\S+ shown on the island", text):
                outcome = "acknowledged"
            elif "island never acknowledged" in text:
                outcome = "missed"
            else:
                time.sleep(0.001)
        elapsed = time.perf_counter() - t0
        send(dict(base, hook_event_name="Stop")).close()
        s.settimeout(30)
        try:
            while s.recv(4096):
                pass
        except socket.timeout:
            pass
        s.close()
        return elapsed, outcome

    def load(kind):
        if kind == "busy":
            return [start(["sh", "-c", "while :; do :; done"]) for _ in cpus]
        if kind == "chromium":
            tests = [os.path.join(source, "tests/web", t) for t in ("island.test.mjs", "island_cards.test.mjs")]
            loop_env = dict(os.environ, PIMU_ASSET_SERVER=os.path.join(build, "tests/pimu_asset_server"),
                            PIMU_WEB_OUT=os.path.join(build, "generated"))
            script = "while :; do node --test " + " ".join(tests) + " >/dev/null 2>&1; done"
            return [start(["sh", "-c", script], env=loop_env)]
        return []

    print(f"processors: {','.join(map(str, cpus))}; {rounds} rounds per load; the program allows 0.8 s")
    for kind in loads:
        running = load(kind)
        time.sleep(5 if running else 1)
        samples, missed = [], []
        for n in range(rounds):
            elapsed, outcome = round_trip(f"{kind}-{n}")
            if outcome == "missed":
                missed.append(n + 1)
            else:
                samples.append(elapsed * 1000)
            time.sleep(0.5)
        for p in running:
            stop(p)
        if samples:
            samples.sort()
            p90 = samples[min(len(samples) - 1, int(len(samples) * 0.9))]
            print(f"{kind:9} acknowledged {len(samples)}/{rounds}: median {statistics.median(samples):.0f} ms, "
                  f"p90 {p90:.0f} ms, max {samples[-1]:.0f} ms; missed the 0.8 s: {len(missed)} {missed or ''}")
        else:
            print(f"{kind:9} acknowledged 0/{rounds}; missed the 0.8 s: {len(missed)}")
finally:
    for p in reversed(children):
        stop(p)
    try:
        os.kill(bus_pid, signal.SIGTERM)
    except Exception:
        pass
    if os.environ.get("KEEP"):
        print("kept", home)
    else:
        shutil.rmtree(home, ignore_errors=True)
