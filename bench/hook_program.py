#!/usr/bin/env python3
"""Wall time and peak memory of one `pimu-hook PostToolUse` call, with a listener on Pimu's socket
and with none, beside a minimal Node script that connects and writes one line.
Usage: bench/hook_program.py <build folder> [runs]"""
import json, os, socket, statistics, subprocess, sys, tempfile, threading, time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
hook = os.path.abspath(os.path.join(build, "pimu-hook"))
home = tempfile.mkdtemp(prefix="pimu-bench-", dir="/tmp")
env = dict(os.environ, HOME=home)
env.pop("XDG_DATA_HOME", None)
sock_path = os.path.join(home, ".local/share/Pimu/run/pimu.sock")
payload = json.dumps({"session_id": "bench", "cwd": "/tmp", "tool_name": "Edit",
                      "tool_input": {"file_path": "/tmp/a.txt", "old_string": "a" * 200, "new_string": "b" * 200}})
node_script = os.path.join(home, "send.mjs")
with open(node_script, "w") as f:
    f.write("import net from 'node:net';\nconst s = net.createConnection(process.argv[2], () => {"
            " s.end(JSON.stringify({hook_event_name: 'PostToolUse'}) + '\\n'); });\n"
            "s.on('error', () => {});\n")

def serve():
    os.makedirs(os.path.dirname(sock_path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX)
    s.bind(sock_path)
    s.listen(64)
    def loop():
        while True:
            c, _ = s.accept()
            while c.recv(65536):
                pass
            c.close()
    threading.Thread(target=loop, daemon=True).start()
    return s

def measure(cmd):
    times, peaks = [], []
    for _ in range(runs):
        t = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, input=payload.encode(), env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - t) * 1000)
        peaks.append(int(r.stderr.decode().strip().splitlines()[-1]))
    return statistics.median(times), max(peaks) / 1024

rows = [("/bin/true (starting any process)", ["/bin/true"]),
        ("pimu-hook, Pimu absent", [hook, "PostToolUse"])]
rows_running = [("pimu-hook, Pimu listening", [hook, "PostToolUse"]),
                ("node script, listening", ["node", node_script, sock_path])]
print(f"{'case':32} {'median ms':>10} {'peak MB':>8}   ({runs} runs; /usr/bin/time adds ~0.3 ms)")
for name, cmd in rows:
    m, p = measure(cmd)
    print(f"{name:32} {m:10.2f} {p:8.1f}")
serve()
for name, cmd in rows_running:
    m, p = measure(cmd)
    print(f"{name:32} {m:10.2f} {p:8.1f}")
