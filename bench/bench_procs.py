"""The child processes a benchmark starts, and waiting on a condition: shared by the benchmarks
that drive the real program. Every child runs in its own session so stop() ends its whole group."""
import os, signal, subprocess, time

children = []


def start(argv, **kw):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, **kw)
    children.append(p)
    return p


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def wait_for(pred, limit, what, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    raise SystemExit(f"{what} did not happen within {limit} s")


def read_display(r):
    """The display number an X server started with -displayfd writes to the pipe `r`, which is closed
    then. Read up to its line feed: a server that writes the number and the line feed apart fails
    its second write, and ends, when the pipe is closed between them."""
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(r, 32)
        if not got:
            break
        number += got
    os.close(r)
    return ":" + number.decode().strip()
