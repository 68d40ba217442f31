#!/usr/bin/env python3
"""A second launch of the window while one is open: the second process leaves at once without a
window of its own, the first is asked to come to the front and stays, and a smoke run still
opens its own window. Also checks the window's WM class and icon, which desktop shells use to
match it to its desktop entry.

Runs inside a session bus and a virtual display:
  dbus-run-session -- xvfb-run -a python3 second_launch.py PROGRAM
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

APPLICATION_ID = "com.quorvel.pennowl"
ACTIVATED = "another launch asked for the window"
WAIT_SECONDS = 30


def fail(message, first_log=None):
    print(f"FAIL: {message}", file=sys.stderr)
    if first_log is not None:
        print(f"first instance said:\n{read(first_log)}", file=sys.stderr)
    sys.exit(1)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        return file.read()


def pennowl_windows():
    """Shown windows titled Pennowl, as (id, class text) pairs. GTK's hidden group leader
    window carries the title too, and is left out."""
    tree = subprocess.run(
        ["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True
    ).stdout
    found = re.findall(r'^\s*(0x[0-9a-f]+) "Pennowl": (\(.*?\))', tree, re.MULTILINE)
    return [(window_id, window_class) for window_id, window_class in found if shown(window_id)]


def shown(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info


def wait_for(condition, what, first_log):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    fail(f"no {what} within {WAIT_SECONDS} s", first_log)


def main():
    program = sys.argv[1]
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or not os.environ.get("DISPLAY"):
        fail("run inside dbus-run-session and xvfb-run")
    work = tempfile.mkdtemp(prefix="pennowl-second-launch-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
    first_log = os.path.join(work, "first.log")
    with open(first_log, "w", encoding="utf-8") as log:
        first = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: pennowl_windows() or first.poll() is not None, "window", first_log)
        if first.poll() is not None:
            fail(f"the first instance exited with {first.returncode}", first_log)

        window_id, window_class = pennowl_windows()[0]
        expected_class = f'("{APPLICATION_ID}" "{APPLICATION_ID}")'
        if window_class != expected_class:
            fail(f"WM_CLASS is {window_class}, not {expected_class}")
        icon = subprocess.run(
            ["xprop", "-id", window_id, "-notype", "_NET_WM_ICON"],
            capture_output=True, text=True, check=True,
        ).stdout
        if "_NET_WM_ICON =" not in icon:
            fail(f"the window has no icon: {icon.strip()}")

        started = time.monotonic()
        try:
            second = subprocess.run(
                [program], env=env, capture_output=True, text=True, timeout=WAIT_SECONDS
            )
        except subprocess.TimeoutExpired:
            fail("the second launch did not exit; it opened a window of its own", first_log)
        if second.returncode != 0:
            fail(f"the second launch exited with {second.returncode}: {second.stderr}")
        print(f"the second launch left after {time.monotonic() - started:.2f} s")
        wait_for(lambda: ACTIVATED in read(first_log), "activation of the first window",
                 first_log)
        if first.poll() is not None:
            fail(f"the first instance exited with {first.returncode}", first_log)
        windows = pennowl_windows()
        if len(windows) != 1:
            fail(f"{len(windows)} Pennowl windows after the second launch, not 1")

        # A smoke run is its own instance: an open window must not swallow it.
        smoke = subprocess.run(
            [program, "--smoke"], env=env, capture_output=True, text=True, timeout=60
        )
        if smoke.returncode != 0 or "smoke ok" not in smoke.stdout:
            fail(f"the smoke run beside an open window failed ({smoke.returncode}): "
                 f"{smoke.stdout}{smoke.stderr}")
        print("second launch ok")
    finally:
        if first.poll() is None:
            first.send_signal(signal.SIGTERM)
            try:
                first.wait(timeout=10)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
