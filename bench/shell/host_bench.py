#!/usr/bin/env python3
"""Side-by-side figures for the headless host, in one run:

1. Launch to READY: a bare `node steady.cjs` (time until its READY line) against
   `quibex --headless` running the same script (time until the host has handled READY),
   alternating, medians over N runs. The difference is the host's overhead.
2. Resident memory of `quibex --headless` with a running sidecar after 1,000 events.
3. `quibex --version` against a C++ program that only prints a line (bench_print_line),
   alternating, medians, and the peak resident memory of each.
4. `quibex open` handing a URL to the running host: its peak resident memory, and whether
   any toolkit library is among what it loads.

Usage: host_bench.py BUILD_DIR [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
here = os.path.dirname(os.path.abspath(__file__))
fake = os.path.join(here, "..", "..", "tests", "e2e", "fake_sidecars", "steady.cjs")
node = subprocess.check_output(["sh", "-c", "command -v node"], text=True).strip()
quibex = os.path.join(build, "bin", "quibex")
print_line = os.path.join(build, "bin", "bench_print_line")
TOOLKITS = ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk")


def host_env(root, extra=None):
    env = dict(os.environ)
    for d in ("data", "config", "state", "cache", "logs", "relay"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.update({
        "HOME": root, "XDG_DATA_HOME": root + "/data", "XDG_CONFIG_HOME": root + "/config",
        "XDG_STATE_HOME": root + "/state", "XDG_CACHE_HOME": root + "/cache",
        "XDG_RUNTIME_DIR": runtime, "QUIBEX_LOG_DIR": root + "/logs",
        "QUIBEX_DATA_DIR": root + "/relay", "QUIBEX_NODE_PATH": node,
        "QUIBEX_SERVER_BUNDLE": fake, "QUIBEX_RESOURCES_DIR": os.path.join(build, "share/quibex"),
    })
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update(extra or {})
    return env


def time_until(cmd, env, marker):
    start = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        if marker in line:
            elapsed = time.perf_counter() - start
            break
    else:
        raise SystemExit("no marker from " + " ".join(cmd))
    return elapsed, p


def run_timed(cmd, env=None):
    """Wall time of one run of `cmd`."""
    start = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_kb(cmd, env=None):
    """Peak resident memory (KB) of one run of `cmd`, through /usr/bin/time: a child forked
    from this interpreter would count the interpreter's own pages as its peak."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return int(out.strip().splitlines()[-1])


def loaded_toolkits(cmd, env):
    """The toolkit libraries the dynamic loader maps for `cmd` (LD_DEBUG=files)."""
    env = dict(env, LD_DEBUG="files")
    err = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True).stderr
    return sorted({t for t in TOOLKITS if t in err})


def stop(p):
    p.terminate()
    try:
        p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


bare, hosted = [], []
for i in range(runs):
    with tempfile.TemporaryDirectory() as root:
        env = host_env(root)
        t, p = time_until([node, fake], env, '"type":"READY"')
        bare.append(t)
        p.stdin.close()
        stop(p)
    with tempfile.TemporaryDirectory() as root:
        t, p = time_until([quibex, "--headless"], host_env(root), "[ServerManager] Server ready")
        hosted.append(t)
        stop(p)

mb, mh = statistics.median(bare) * 1000, statistics.median(hosted) * 1000
print(f"launch to READY, median of {runs}: bare node {mb:.1f} ms, through quibex {mh:.1f} ms, "
      f"host overhead {mh - mb:.1f} ms")

with tempfile.TemporaryDirectory() as root:
    env = host_env(root, {"E2E_EVENTS": "1000"})
    _, p = time_until([quibex, "--headless"], env, "[ServerManager] Server ready")
    relay = os.path.join(root, "logs", "relay.log")
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(relay) and "EVENTS DONE" in open(relay, errors="replace").read():
            break
        time.sleep(0.05)
    time.sleep(0.5)
    rss = 0
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    print(f"resident memory of quibex --headless after 1000 events: {rss / 1024:.1f} MB")
    stop(p)

floor_t, version_t = [], []
for i in range(max(runs * 10, 100)):
    floor_t.append(run_timed([print_line]))
    version_t.append(run_timed([quibex, "--version"]))
floor_m = max(peak_kb([print_line]) for _ in range(5))
version_m = max(peak_kb([quibex, "--version"]) for _ in range(5))
fv, qv = statistics.median(floor_t) * 1000, statistics.median(version_t) * 1000
print(f"quibex --version, median of {len(version_t)}: {qv:.2f} ms, peak {version_m / 1024:.1f} MB; "
      f"a program that prints a line: {fv:.2f} ms, peak {floor_m / 1024:.1f} MB; "
      f"ratio {qv / fv:.2f}")

with tempfile.TemporaryDirectory() as root:
    env = host_env(root)
    _, p = time_until([quibex, "--headless"], env, "[ServerManager] Server ready")
    peaks = [peak_kb([quibex, "open", f"quibex://hub/install/pkg-{i}?name=Bench"], env)
             for i in range(10)]
    toolkits = loaded_toolkits([quibex, "open", "quibex://hub/install/pkg-x?name=Bench"], env)
    print(f"quibex open hand-over: peak {max(peaks) / 1024:.1f} MB over {len(peaks)} runs; "
          f"toolkit libraries loaded: {', '.join(toolkits) if toolkits else 'none'}")
    stop(p)
