#!/usr/bin/env python3
"""Computer-use figures on a private desktop (Xvfb 1280x800, openbox, a session bus with the
accessibility bus, the GTK test window), in one run:

1. The screenshot action's work (capture, PNG, Base64, result line) side by side with
   `import -window root png:- | base64` and a naive XGetImage + default libpng, once on the
   test window over the plain root and once on a busy full-screen picture.
2. A click's round trip through the real host, from the sidecar writing the
   COMPUTER_USE_ACTION line to it reading the COMPUTER_USE_RESULT line: an accessible click
   on the button, a plain click on the pad (hit test, then raw input) and a shift-click (raw
   input only).

Usage: computer_use_bench.py BUILD_DIR [RUNS]
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = sys.argv[2] if len(sys.argv) > 2 else "20"
here = os.path.dirname(os.path.abspath(__file__))
node = shutil.which("node")
procs = []


def start(args, env, **kw):
    p = subprocess.Popen(args, env=env, **kw)
    procs.append(p)
    return p


def wait_for(check, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


def main():
    root = tempfile.mkdtemp(prefix="quibex-cu-bench-")
    env = dict(os.environ)
    for d in ("home", "runtime", "data", "config", "state", "cache", "logs", "relay"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    for _ in range(20):
        display = ":%d" % random.randint(200, 900)
        if not os.path.exists("/tmp/.X%s-lock" % display[1:]):
            break
    xvfb = start(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], env,
                 stderr=subprocess.DEVNULL)
    assert wait_for(lambda: os.path.exists("/tmp/.X11-unix/X" + display[1:]))
    env.update({"DISPLAY": display, "HOME": root + "/home", "XDG_RUNTIME_DIR": root + "/runtime",
                "GDK_BACKEND": "x11"})
    start(["openbox", "--sm-disable"], env, stderr=subprocess.DEVNULL)
    bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                 "--address=unix:tmpdir=" + root + "/runtime"], env, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    time.sleep(1.0)
    app = start([os.path.join(build, "tests", "computer_use_gtk_test_app")], env,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    layout = None
    while layout is None:
        line = json.loads(app.stdout.readline())
        if line.get("ready"):
            layout = line
    time.sleep(1.0)

    for content in ("plain", "busy"):
        print("== screenshot (1280x800) ==", flush=True)
        subprocess.run([os.path.join(build, "bench", "computer_use_screenshot_bench"), runs,
                        content], env=env, check=True)

    print("== click round trip, event line to result line, through quibex --headless ==",
          flush=True)
    bx, by, bw, bh = layout["button"]
    px, py, pw, ph = layout["pad"]
    targets = [
        ("accessible (button, AT-SPI press)",
         {"action": "left_click", "coordinate": [bx + bw // 2, by + bh // 2]}),
        ("plain click on the pad (hit test, then raw)",
         {"action": "left_click", "coordinate": [px + pw // 2, py + ph // 2]}),
        ("shift-click (raw only)",
         {"action": "left_click", "coordinate": [px + pw // 2, py + ph // 2], "text": "shift"}),
    ]
    out = os.path.join(root, "clicks.json")
    host_env = dict(env)
    host_env.update({
        "XDG_DATA_HOME": root + "/data", "XDG_CONFIG_HOME": root + "/config",
        "XDG_STATE_HOME": root + "/state", "XDG_CACHE_HOME": root + "/cache",
        "QUIBEX_LOG_DIR": root + "/logs", "QUIBEX_DATA_DIR": root + "/relay",
        "QUIBEX_NODE_PATH": node, "QUIBEX_RESOURCES_DIR": os.path.join(build, "share/quibex"),
        "QUIBEX_SERVER_BUNDLE": os.path.join(here, "click_sidecar.cjs"),
        "CLICK_TARGETS": ";".join(name + ":" + json.dumps(a) for name, a in targets),
        "CLICK_OUT": out, "RUNS": runs,
    })
    host = start([os.path.join(build, "bin", "quibex"), "--headless"], host_env,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: os.path.exists(out), 300), "no click figures"
    time.sleep(0.2)
    figures = json.load(open(out))
    for name, _ in targets:
        f = figures[name]
        print("%-48s median %7.2f ms  best %7.2f ms" % (name, f["median"], f["best"]))
        if name + "-error" in figures:
            print("   error: " + figures[name + "-error"])
    host.send_signal(signal.SIGTERM)
    host.wait(20)
    shutil.rmtree(root, ignore_errors=True)


try:
    main()
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
