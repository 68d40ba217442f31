#!/usr/bin/env python3
"""How fast the kept-loaded model answers in a long chat, each figure against today's reading in
the same run, with a model of realistic size (scripts/make-test-model --realistic).

  - the first visible text of the third message of a chat at the prompt cap, when the
    conversation slides by one exchange a message: with shifted text reused against the exact
    reading (exactPrompt, which keeps only the unchanged beginning);
  - the same after reading ahead the half-typed line, as the page does;
  - the first message after a restart of the app, with the chat reading the last process saved
    against nothing kept (today's reading after a restart): from Send to the first text, once as
    the page does it (the opening read-ahead has loaded the host) and once with the host still
    to load;
  - the host's batch size: from stopping a cold reading of a 3,500-token prompt to the answer of
    a short next message, against that message on an idle host (stops at several places in a
    batch; the median and the worst), and the reading speed of each batch size;
  - the third message of the same chat on a llama-server on a loopback port started with chunk
    reuse, as a model server on another computer, against the local host.

  - what a message reads when something in front of the conversation changed since the last
    one (a memory note, a thought, the minute), below the prompt cap and at it (`changes`).

  - reading at depth (`depth`): for each set of host arguments in HOST_VARIANTS (the app's own
    first, then each variant added to them), the speed of a cold reading of a prompt at the cap,
    of a new exchange of about 430 tokens read after 2,900 kept ones, and the time of a tool
    round's note of about 40 tokens at the end, plus whether the reply to one prompt is the
    same as with the app's arguments.

usage: host_reading_bench.py BUILD_DIR MODEL [chat|restart|batch|server|changes|depth] [EXCHANGES]
  (chat, restart and batch by default; EXCHANGES, 60 by default, is the length of the chat: 60
  makes a prompt at the cap, fewer a shorter cold reading for a slow machine)
"""
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = MODEL = RUNNER = SERVER = PROGRAM = ""
EXCHANGES = 60


def configure(build, model):
    """The build folder and model every part uses (also for a benchmark that imports this one)."""
    global BUILD, MODEL, RUNNER, SERVER, PROGRAM
    BUILD, MODEL = build, os.path.abspath(model)
    RUNNER = os.path.join(BUILD, "runtime/llama-vulkan/llama-completion")
    SERVER = os.path.join(BUILD, "runtime/llama-vulkan/llama-server")
    PROGRAM = os.path.join(BUILD, "pennowl")
# The batch sizes compared; BATCH_SIZES="default,256" measures fewer on a slow machine.
BATCH_SIZES = [None if size == "default" else int(size)
               for size in os.environ.get("BATCH_SIZES", "default,256,128,64").split(",")]


def long_chat(start, count, typed):
    lines = []
    for i in range(start, start + count):
        lines.append(f"Sam: tell me about owl number {i}, where it sleeps, what it eats and how far "
                     "it flies at night")
        lines.append(f"Hoot: Owl number {i} sleeps in a hollow oak, eats beetles and mice, and "
                     "flies about two miles between the river and the old barn before the sun "
                     "comes up")
    return "\n".join(lines) + "\nSam: " + typed


class Batch:
    """One `pennowl batch` process; every output line with the time it came."""

    def __init__(self, data):
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
        self.process = subprocess.Popen([PROGRAM, "batch"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.lines = []
        self.changed = threading.Condition()
        self.sent = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), json.loads(line)))
                self.changed.notify_all()

    def send(self, command, args):
        self.sent += 1
        self.process.stdin.write(json.dumps({"command": command, "args": args}) + "\n")
        return self.sent, time.monotonic()

    def wait(self, test):
        with self.changed:
            while True:
                for at, line in self.lines:
                    if test(line):
                        return at, line
                self.changed.wait()

    def answer(self, number):
        return self.wait(lambda line: line.get("line") == number)[1]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def ask_args(work, request_id, prompt, exact):
    # With the web guide on, as the app has it by default, the kept beginning of a prompt at the
    # cap is persona and tools only: the conversation slides in the kept end alone.
    return {"prompt": prompt, "modelPath": MODEL, "llamaPath": RUNNER,
            "allowedFolders": [work], "webEnabled": True, "requestId": request_id,
            "exactPrompt": exact}


def third_message(exact, read_ahead, server=None):
    """Seconds from sending the third message to its first visible text, and its first call's
    share of the prompt read; on the local host, or on the model server `server` (a
    set_model_server's arguments) when one is given."""
    with tempfile.TemporaryDirectory() as data:
        work = os.path.join(data, "work")
        os.makedirs(work)
        with open(os.path.join(work, "notes.txt"), "w") as notes:
            notes.write("Buy owl food.")
        batch = Batch(data)
        if server:
            saved = batch.answer(batch.send("set_model_server", server)[0])
            if "error" in saved:
                sys.exit(f"set_model_server failed: {saved}")
        batch.send("set_names", {"assistant": "Hoot", "user": "Sam"})
        line = "what does owl number seventy eat when the river freezes?"
        for message in range(3):
            request = f"m{message}"
            if message == 2 and read_ahead:
                ahead = ask_args(work, "ahead", long_chat(message, 60, line[: len(line) // 2]),
                                 exact)
                number, _ = batch.send("read_ahead", ahead)
                batch.answer(number)
            number, sent_at = batch.send(
                "ask_agent", ask_args(work, request, long_chat(message, 60, line + "\nHoot:"),
                                      exact))
            answered = batch.answer(number)
            if "error" in answered:
                sys.exit(f"message {message} failed: {answered['error']}")
        shown_at, _ = batch.wait(lambda l: l.get("event") == "reply_progress"
                                 and l["payload"].get("requestId") == "m2")
        _, call = batch.wait(lambda l: l.get("event") == "model_call"
                             and l["payload"].get("requestId") == "m2"
                             and l["payload"].get("index") == 0)
        batch.close()
        figures = call["payload"]
        share = figures["read_tokens"] / (figures["read_tokens"] + figures["reused_tokens"])
        return shown_at - sent_at, share


WORDS = ["the", "river", "owls", "sleep", "in", "a", "oak", "and", "hunt", "near", "barn", "moon",
         "low", "over", "mice", "run", "under", "wings"]


def paragraph(seed, length):
    """A pasted paragraph of `length` characters of plain words, different for every `seed` and
    never repeating itself."""
    text = f"Owl number {seed} said"
    state = (2654435761 * seed) % 2**32
    while len(text) < length:
        state = (state * 1664525 + 1013904223) % 2**32
        text += " " + WORDS[(state >> 16) % len(WORDS)]
    return text[:length]


def page_chat(number, line_length):
    """Message `number` of a chat that slides by one exchange a message, as the page builds its
    prompt: the last twelve lines, the person's labelled "User", their newest one last."""
    lines = []
    for i in range(2 * number + 1, 2 * number + 13):
        lines.append(f"User: {paragraph(i, line_length)}" if i % 2 == 0
                     else "Hoot: Let me look at that file for you.")
    return ("Continue this conversation with one reply from Hoot. Only write Hoot's reply.\n\n"
            + "\n".join(lines) + "\nHoot:")


def wait_for_new_minute():
    time.sleep(60.5 - time.time() % 60)


def what_changes_cost(line_length):
    """What the first call of a message reads when, besides the new exchange, something before
    it changed: nothing, a note saved to growth.md, a thought, the minute. Each against the
    message before it, which had only the new exchange to read."""
    changes = [
        ("nothing else", lambda data: None),
        ("a note in growth.md", lambda data: append(data, "growth.md",
                                                      "- 2026-12-14 18:40  Sam likes owls.\n")),
        ("a thought", lambda data: append(data, "thoughts.md",
                                          "- 2026-12-14 18:41  The river owls are quiet.\n")),
        ("the minute", lambda data: wait_for_new_minute()),
    ]
    results = []
    with tempfile.TemporaryDirectory() as data:
        work = os.path.join(data, "work")
        os.makedirs(work)
        batch = Batch(data)
        batch.send("set_names", {"assistant": "Hoot", "user": "Sam"})
        # Long enough to show a thought; the minute is what the first messages leave it at.
        os.makedirs(os.path.join(data, "Pennowl"))
        append(data, "thoughts.md", "# Quiet corner\n\n" + "".join(f"- 2026-12-14 18:{i:02}  {paragraph(i, 80)}\n"
                                            for i in range(20)))
        message = 0
        for name, change in [("warm", lambda data: None)] * 2 + changes:
            # The minute turns only in its own step: each other step starts with a fresh one.
            if name != "the minute" and time.time() % 60 > 30:
                wait_for_new_minute()
            change(data)
            request = f"m{message}"
            number, _ = batch.send("ask_agent", ask_args(work, request,
                                                         page_chat(message, line_length), False))
            answered = batch.answer(number)
            if "error" in answered:
                sys.exit(f"message {message} failed: {answered['error']}")
            _, call = batch.wait(lambda l: l.get("event") == "model_call"
                                 and l["payload"].get("requestId") == request
                                 and l["payload"].get("index") == 0)
            figures = call["payload"]
            if name != "warm":
                results.append((name, figures["read_tokens"],
                                figures["read_tokens"] + figures["reused_tokens"],
                                figures["prompt_ms"] / 1000))
            message += 1
        batch.close()
    return results


def append(data, name, text):
    with open(os.path.join(data, "Pennowl", name), "a") as memory:
        memory.write(text)


def wait_until_ready(process, connect):
    """Waits until the llama-server `process` answers /health on a connection from `connect`."""
    while True:
        if process.poll() is not None:
            sys.exit(f"llama-server ended ({process.returncode}) before it was ready")
        try:
            connection = connect()
            connection.request("GET", "/health")
            if connection.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)


class LoopbackServer:
    """The project's llama-server on a loopback port with a key, as the README starts one on
    another computer, with `arguments` added; the command's process group, ended on close."""

    KEY = "bench-key-4d1f"

    def __init__(self, model, arguments):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [SERVER, "-m", model, "--host", "127.0.0.1", "--port", str(self.port), "--api-key",
             self.KEY, "--no-webui", *arguments],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.address = f"http://127.0.0.1:{self.port}"
        wait_until_ready(self.process,
                         lambda: http.client.HTTPConnection("127.0.0.1", self.port, timeout=2))

    def setting(self):
        """The set_model_server arguments that point the app at this server."""
        return {"address": self.address, "api": "llama", "key": self.KEY}

    def close(self):
        self.process.terminate()
        self.process.wait()


def server_third_message():
    """The third message on a llama-server started as the README says (context 8192, chunk
    reuse 256), against the local host in the same run."""
    server = LoopbackServer(MODEL, ["-c", "8192", "--cache-reuse", "256", "-ngl", "0"])
    try:
        remote, remote_share = third_message(exact=False, read_ahead=False,
                                             server=server.setting())
    finally:
        server.close()
    local, local_share = third_message(exact=False, read_ahead=False)
    print(f"third message at the cap on a loopback llama-server (--cache-reuse 256): first text "
          f"{remote:.1f} s (read {remote_share:.0%}) against the local host {local:.1f} s "
          f"(read {local_share:.0%})")


def after_restart():
    """The first message after a restart of the app, from Send to its first text, with its
    first call's share of the prompt read: today (nothing kept: the first process's message,
    whose host loads and reads it all), after the opening read-ahead with the saved reading
    (and how long that read-ahead took: the host's load and restore), and with the saved reading
    and the host still to load. Each process's message slides the chat by one exchange."""
    with tempfile.TemporaryDirectory() as data:
        work = os.path.join(data, "work")
        os.makedirs(work)
        with open(os.path.join(work, "notes.txt"), "w") as notes:
            notes.write("Buy owl food.")
        line = "what does owl number seventy eat when the river freezes?"
        figures = {}
        for process, name in enumerate(("today", "opened", "loading")):
            batch = Batch(data)
            if name == "opened":
                # The page reads the conversation ahead as it opens.
                number, began = batch.send("read_ahead", ask_args(
                    work, "open", long_chat(process, EXCHANGES, ""), False))
                done, _ = batch.wait(lambda l, n=number: l.get("line") == n)
                figures["read-ahead"] = done - began
            request = f"m{process}"
            number, sent_at = batch.send("ask_agent", ask_args(
                work, request, long_chat(process, EXCHANGES, line + "\nHoot:"), False))
            batch.answer(number)
            shown_at, _ = batch.wait(lambda l, r=request: l.get("event") == "reply_progress"
                                     and l["payload"].get("requestId") == r)
            _, call = batch.wait(lambda l, r=request: l.get("event") == "model_call"
                                 and l["payload"].get("requestId") == r
                                 and l["payload"].get("index") == 0)
            batch.close()  # the host saves its chat reading as the app ends
            read, reused = call["payload"]["read_tokens"], call["payload"]["reused_tokens"]
            figures[name] = (shown_at - sent_at, read / (read + reused))
        saved = os.path.join(data, "cache", "Pennowl", "readings")
        figures["bytes"] = sum(os.path.getsize(os.path.join(saved, name))
                               for name in os.listdir(saved) if name.endswith(".state"))
        return figures


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=900):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def host_arguments(socket_path, batch, extra=()):
    # As the app starts the host (runtime/host/files.cpp), with the batch size under test.
    arguments = [SERVER, "-m", MODEL, "--host", socket_path, "-c", "12288", "-np", "2",
                 "--no-webui", "--offline", "--cache-ram", "0", "--cache-reuse", "64"]
    if batch:
        arguments += ["-b", str(batch), "-ub", str(batch)]
    return arguments + list(extra)


class UnixHost:
    """A host on a Unix socket in a temporary folder, started with host_arguments(socket, batch,
    extra); waits until it answers."""

    def __init__(self, batch, extra=()):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "host.sock")
        self.process = subprocess.Popen(host_arguments(self.path, batch, extra),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until_ready(self.process, lambda: UnixConnection(self.path, timeout=2))

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.folder.cleanup()


def completion(path, prompt, n_predict, slot=0, **options):
    """The host's whole answer to one completion on `slot`, with any further request `options`."""
    connection = UnixConnection(path)
    connection.request("POST", "/completion", json.dumps(
        {"prompt": prompt, "n_predict": n_predict, "cache_prompt": True, "id_slot": slot,
         **options}), {"Content-Type": "application/json"})
    return json.loads(connection.getresponse().read())


def complete(path, prompt, n_predict):
    """The timings of one completion on slot 0."""
    return completion(path, prompt, n_predict)["timings"]


# When each cold reading is stopped, in seconds after it began: spread over a batch's time, so
# that the figure is not one lucky or unlucky place in the batch being read.
STOP_AFTER = [1.5, 2.0, 2.5, 3.0, 3.5, 4.0]


def batch_figures(batch):
    """Reading speed (tokens/s) of a cold 3,500-token prompt; seconds a short message takes on an
    idle host; seconds from stopping a cold reading to that message's answer, one for each stop
    of STOP_AFTER."""
    host = UnixHost(batch)
    path = host.path
    try:
        timings = complete(path, long_chat(0, EXCHANGES, "hi\nHoot:"), 1)
        speed = timings["prompt_n"] / (timings["prompt_ms"] / 1000)
        short = "Sam: good night\nHoot:"
        complete(path, short, 1)
        started = time.monotonic()
        complete(path, short + " ", 8)
        idle = time.monotonic() - started
        after_stops = []
        for number, delay in enumerate(STOP_AFTER):
            # A cold reading of another long prompt (new text each time), stopped.
            stopped = UnixConnection(path)
            stopped.request("POST", "/completion", json.dumps(
                {"prompt": long_chat(500 + 100 * number, EXCHANGES, "bye\nHoot:"),
                 "n_predict": 8, "cache_prompt": True, "id_slot": 0, "stream": True}),
                {"Content-Type": "application/json"})
            time.sleep(delay)
            stopped.sock.shutdown(socket.SHUT_RDWR)
            stopped.close()
            started = time.monotonic()
            complete(path, short, 8)
            after_stops.append(time.monotonic() - started)
        return speed, idle, after_stops
    finally:
        host.close()


# Host arguments tried against the app's own (CPU batches of 64), each added to them.
HOST_VARIANTS = [variant.split() for variant in os.environ.get(
    "HOST_VARIANTS", "-fa off;-ctk q8_0 -ctv q8_0;-tb 1").split(";") if variant.strip()]


def depth_figures(extra):
    """Cold reading speed (tokens/s) of a chat at the cap; reading speed of a new exchange after
    the first 54 exchanges were kept; seconds of a note read at the end; the reply's text."""
    host = UnixHost(64, extra)
    try:
        prompt = long_chat(0, EXCHANGES, "hi\nHoot:")
        cold = complete(host.path, prompt, 1)
        kept = EXCHANGES - 6
        moved_on = long_chat(0, kept, "").rsplit("\nSam: ", 1)[0] + "\n" + long_chat(
            1000, 6, "and the owls by the mill?\nHoot:")
        exchange = complete(host.path, moved_on, 1)
        noted = moved_on + (" I looked it up.\n[Note: the mill owls nest in the loft above the "
                            "wheel, and they hunt over the water meadows at dusk.]\nHoot:")
        note = complete(host.path, noted, 1)
        reply = completion(host.path, "Sam: what do owls eat?\nHoot:", 24, slot=1,
                           temperature=0)["content"]
        return (cold["prompt_n"] / (cold["prompt_ms"] / 1000), cold["prompt_n"],
                exchange["prompt_n"] / (exchange["prompt_ms"] / 1000), exchange["prompt_n"],
                note["prompt_ms"] / 1000, note["prompt_n"], reply)
    finally:
        host.close()


def main():
    global EXCHANGES
    configure(sys.argv[1], sys.argv[2])
    parts = [sys.argv[3]] if len(sys.argv) > 3 else ["chat", "restart", "batch"]
    EXCHANGES = int(sys.argv[4]) if len(sys.argv) > 4 else EXCHANGES
    print(f"load average at start: {os.getloadavg()}")
    if "server" in parts:
        server_third_message()
    for read_ahead in (False, True) if "chat" in parts else ():
        today, today_share = third_message(exact=True, read_ahead=read_ahead)
        now, share = third_message(exact=False, read_ahead=read_ahead)
        name = "after read-ahead" if read_ahead else "no read-ahead"
        print(f"third message at the cap, {name}: first text {now:.1f} s (read {share:.0%}) "
              f"against the exact reading {today:.1f} s (read {today_share:.0%})")
    if "restart" in parts:
        figures = after_restart()
        today, today_share = figures["today"]
        for name, words in (("opened", "after the opening read-ahead"),
                            ("loading", "with the host still to load")):
            now, share = figures[name]
            print(f"first message after a restart, {words}: first text {now:.1f} s "
                  f"(read {share:.0%}) against nothing kept {today:.1f} s "
                  f"(read {today_share:.0%})")
        print(f"the opening read-ahead (load and restore): {figures['read-ahead']:.1f} s; "
              f"saved state {figures['bytes'] / 2**20:.0f} MiB")
    for line_length, where in ((740, "below the cap"), (1750, "at the cap")):
        for name, read, total, seconds in what_changes_cost(line_length) if "changes" in parts \
                else ():
            print(f"a message {where} after {name} changed: read {read} of {total} tokens "
                  f"({read / total:.0%}) in {seconds:.1f} s")
    if "depth" in parts:
        baseline_reply = None
        for extra in [[]] + HOST_VARIANTS:
            cold, cold_n, deep, deep_n, note_s, note_n, reply = depth_figures(extra)
            baseline_reply = reply if baseline_reply is None else baseline_reply
            name = " ".join(extra) or "the app's arguments"
            print(f"{name}: cold {cold:.1f} tokens/s ({cold_n} tokens); new exchange at depth "
                  f"{deep:.1f} tokens/s ({deep_n} tokens, {deep / cold:.0%} of cold); note of "
                  f"{note_n} tokens {note_s:.2f} s; reply "
                  f"{'the same' if reply == baseline_reply else 'DIFFERENT: ' + repr(reply)}",
                  flush=True)
    for batch in BATCH_SIZES if "batch" in parts else ():
        speed, idle, after_stops = batch_figures(batch)
        name = f"batch {batch}" if batch else "default batch (2048/512)"
        extra = sorted(after - idle for after in after_stops)
        print(f"{name}: reading {speed:.0f} tokens/s; short message {idle:.1f} s idle; right "
              f"after a stopped cold reading +{statistics.median(extra):.1f} s at the median "
              f"of {len(extra)} stops, +{extra[-1]:.1f} s at most "
              f"({', '.join(f'{e:+.1f}' for e in extra)})")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    main()
