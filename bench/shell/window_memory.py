#!/usr/bin/env python3
"""Memory of the window: the PSS of the program and every process it started, once the page has
settled and again after 50 messages typed into the chat (the keys sent by xdotool under Xvfb),
for each program named, one after the other in the same run. The replies come from the
project's llama-server with the scripted test model on a loopback port, saved as the model
server, so a message costs the window what a real one does: its line, a streamed reply, its
figures and the chat file. A message counts as answered when the chat file holds its reply.

usage: bench/shell/window_memory.py BUILD_DIR LABEL=PROGRAM [LABEL=PROGRAM...]
  PROGRAM is a pennowl program with its libpennowl-window.so beside it.
  MESSAGES (50), SETTLE_SECONDS (8).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runtime"))
import host_reading_bench as host  # noqa: E402

MESSAGES = int(os.environ.get("MESSAGES", 50))
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", 8))
REPLY_LIMIT_S = 120
SETTLED_TARGET_MB = 170
AFTER_MESSAGES_TARGET_MB = 200


def descendants(pid):
    found = [pid]
    children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True,
                              text=True).stdout.split()
    for child in children:
        found += descendants(int(child))
    return found


def pss_by_process(pid):
    """{name: PSS in kB} of the process and all it started (names of the same kind summed)."""
    sizes = {}
    for each in descendants(pid):
        try:
            with open(f"/proc/{each}/smaps_rollup") as rollup:
                pss = next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
            with open(f"/proc/{each}/comm") as comm:
                name = comm.read().strip()
        except (OSError, StopIteration):
            continue
        sizes[name] = sizes.get(name, 0) + pss
    return sizes


def describe(sizes):
    total = sum(sizes.values())
    parts = ", ".join(f"{name} {kb / 1024:.0f}" for name, kb in sorted(sizes.items()))
    return total / 1024, f"{total / 1024:.0f} MB ({parts})"


def replies_kept(data):
    """The companion's lines in the chat files (each line is one JSON object)."""
    count = 0
    for path in glob.glob(os.path.join(data, "Pennowl", "chats", "*.jsonl")):
        with open(path, encoding="utf-8") as chat:
            for line in chat:
                try:
                    if json.loads(line).get("role") == "assistant":
                        count += 1
                except json.JSONDecodeError:
                    pass
    return count


def xdotool(*arguments, display):
    return subprocess.run(["xdotool", *arguments], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, check=True).stdout.strip()


def measure(label, program, server, display):
    data = tempfile.mkdtemp(prefix="pennowl-window-")
    env = {**os.environ, "XDG_DATA_HOME": data, "DISPLAY": display}
    try:
        subprocess.run([program, "call", "set_model_server", json.dumps(server.setting())],
                       env=env, check=True, capture_output=True)
        window = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(SETTLE_SECONDS)
            settled_mb, settled = describe(pss_by_process(window.pid))
            print(f"{label}: settled {settled}", flush=True)
            window_id = xdotool("search", "--sync", "--onlyvisible", "--pid", str(window.pid),
                                display=display).split()[0]
            xdotool("windowfocus", "--sync", window_id, display=display)
            for number in range(1, MESSAGES + 1):
                xdotool("type", "--delay", "5", f"tell me about owl number {number}",
                        display=display)
                xdotool("key", "Return", display=display)
                deadline = time.monotonic() + REPLY_LIMIT_S
                while replies_kept(data) < number:
                    if time.monotonic() > deadline:
                        sys.exit(f"{label}: no reply to message {number} within {REPLY_LIMIT_S} s")
                    time.sleep(0.1)
            time.sleep(SETTLE_SECONDS)
            after_mb, after = describe(pss_by_process(window.pid))
            print(f"{label}: after {MESSAGES} messages {after}", flush=True)
            return settled_mb, after_mb
        finally:
            window.terminate()
            window.wait()
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    build = sys.argv[1]
    host.configure(build, os.path.join(build, "test-model", "scripted.gguf"))
    programs = [argument.split("=", 1) for argument in sys.argv[2:]]
    display = ":97"
    screen = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = host.LoopbackServer(host.MODEL, ["-c", "4096", "-np", "1", "-t", "1"])
    try:
        time.sleep(1)
        results = [(label, *measure(label, os.path.abspath(program), server, display))
                   for label, program in programs]
    finally:
        server.close()
        screen.terminate()
        screen.wait()
    for label, settled, after in results:
        print(f"window memory {label}: settled {settled:.0f} MB (target <= {SETTLED_TARGET_MB}), "
              f"after {MESSAGES} messages {after:.0f} MB (target <= {AFTER_MESSAGES_TARGET_MB})")


if __name__ == "__main__":
    main()
