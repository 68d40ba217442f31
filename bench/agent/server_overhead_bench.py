#!/usr/bin/env python3
"""What the app adds to one reply from a model server: `ask_agent` in a running `pennowl batch`
with the project's llama-server on a loopback port saved as the model server (the scripted test
model, whose reply holds one file tag, so a reply is two model calls), against sending the same
requests (recorded once through a small relay) straight to the same server from this script, in
the same run, rounds interleaved. Also `pennowl call ask_agent`, which starts the program for
each reply, against the same replay.

Each reply's time outside the server's own reading and writing (by the figures the server sends)
is printed beside its whole time: on a busy machine it varies far less. The server runs one
thread, since two threads that wait on each other on a busy two-core machine make every token
take tens of milliseconds. Both sides run with the data folder on disk, where every saved file is
flushed, and in memory (/dev/shm), which leaves the app's own work. The processor time the app's
process spends on a reply is printed too: on a busy machine a few milliseconds of work take
several times as long on the clock.

usage: bench/agent/server_overhead_bench.py BUILD_DIR [ROUNDS]   (ROUNDS: 40 by default)
"""
import http.client
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runtime"))
import host_reading_bench as host  # noqa: E402

BUILD = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 40
TARGET_MS = 5
# The request headers a replay sends as the app sent them.
REPLAYED_HEADERS = ("Authorization", "Content-Type", "Accept")


class Relay(http.server.ThreadingHTTPServer):
    """Passes each request on to the server and keeps it (method, path, headers, body)."""

    def __init__(self, upstream_port):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.upstream_port = upstream_port
        self.requests = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class RelayHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def do_POST(self):
        self.relay()

    def do_GET(self):
        self.relay()

    def relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {name: self.headers[name] for name in REPLAYED_HEADERS if name in self.headers}
        self.server.requests.append((self.command, self.path, headers, body))
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream_port, timeout=60)
        upstream.request(self.command, self.path, body, headers)
        answer = upstream.getresponse()
        data = answer.read()
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.getheader("Content-Type", "text/plain"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def server_ms(timings):
    """The time the server spent reading and writing, as its figures give it."""
    return timings.get("prompt_ms", 0) + timings.get("predicted_ms", 0)


def replay(port, requests):
    """Sends the recorded requests one after the other, each on a new connection as the app
    opens one per call, and reads each answer to its end. Gives the milliseconds the server
    spent on them by its own figures."""
    spent = 0
    for method, path, headers, body in requests:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request(method, path, body, headers)
        answer = connection.getresponse()
        data = answer.read()
        if answer.status != 200:
            sys.exit(f"the replayed {method} {path} answered HTTP {answer.status}")
        connection.close()
        for line in data.decode("utf-8", "replace").splitlines():
            if line.startswith("data:") and '"timings"' in line:
                spent += server_ms(json.loads(line[5:])["timings"])
    return spent


def processor_seconds(pid):
    """User and system time of a process so far (in clock ticks of 10 ms, so only sums over many
    replies are exact enough)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask_args(work, request_id):
    return {"prompt": "Sam: what is in notes.txt?\nDod:", "allowedFolders": [work],
            "webEnabled": False, "requestId": request_id}


def measure(server, base_folder):
    """Whole times and times outside the server of ask_agent in a batch, of pennowl call and of
    the replay, with the data folder under `base_folder`."""
    data = tempfile.mkdtemp(prefix="pennowl-server-bench-", dir=base_folder)
    work = os.path.join(data, "work")
    os.makedirs(work)
    with open(os.path.join(work, "notes.txt"), "w") as notes:
        notes.write("Buy owl food.")
    batch = host.Batch(data)

    def save_server(setting):
        if "error" in batch.answer(batch.send("set_model_server", setting)[0]):
            sys.exit("set_model_server failed")

    def ask(request_id):
        """Seconds until the answer, and the server's milliseconds by its figures."""
        number, sent_at = batch.send("ask_agent", ask_args(work, request_id))
        answer = batch.answer(number)
        if "error" in answer:
            sys.exit(f"ask_agent failed: {answer['error']}")
        answered_at = time.monotonic()
        calls = [line["payload"] for _, line in batch.lines
                 if line.get("event") == "model_call"
                 and line["payload"].get("requestId") == request_id]
        return answered_at - sent_at, sum(call["prompt_ms"] + call["generation_ms"]
                                          for call in calls)

    def relayed(request_id):
        """The requests of one reply, sent through the relay."""
        relay = Relay(server.port)
        save_server(dict(server.setting(), address=relay.address))
        ask(request_id)
        relay.shutdown()
        save_server(server.setting())
        return relay.requests

    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(data, "cache"))

    def call(request_id):
        started = time.monotonic()
        done = subprocess.run([host.PROGRAM, "call", "ask_agent",
                               json.dumps(ask_args(work, request_id))],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, check=False)
        if done.returncode != 0:
            sys.exit(f"pennowl call ask_agent failed: {done.stdout}{done.stderr}")
        return time.monotonic() - started

    try:
        # The second reply shows the requests a reply makes once the chat has one behind it,
        # which is what every measured reply sends.
        relayed("relayed-1")
        recorded = relayed("relayed-2")

        replay_processor = 0

        def direct():
            nonlocal replay_processor
            started, processor = time.monotonic(), time.process_time()
            spent = replay(server.port, recorded)
            replay_processor += time.process_time() - processor
            return time.monotonic() - started, spent

        ask("warm")
        direct()
        app_runs, call_times, direct_runs = [], [], []
        app_processor = 0
        for round_number in range(ROUNDS):
            processor = processor_seconds(batch.process.pid)
            app_runs.append(ask(f"r{round_number}"))
            app_processor += processor_seconds(batch.process.pid) - processor
            direct_runs.append(direct())
            call_times.append(call(f"c{round_number}"))
            direct_runs.append(direct())
        # The chat in memory grows with every reply; the last reply's requests show whether
        # what the server is sent grew with it.
        last = relayed("relayed-last")
    finally:
        batch.close()
        shutil.rmtree(data, ignore_errors=True)

    def ms(seconds):
        return statistics.median(seconds) * 1000

    def outside_server(runs):
        return statistics.median(seconds * 1000 - spent for seconds, spent in runs)

    return {
        "requests": [f"{method} {path} ({len(body or b'')} bytes)"
                     for method, path, _, body in recorded],
        "last_sizes": [len(body or b"") for _, _, _, body in last],
        "app": ms([run[0] for run in app_runs]), "app_outside": outside_server(app_runs),
        "base": ms([run[0] for run in direct_runs]),
        "base_outside": outside_server(direct_runs),
        "call": ms(call_times),
        "app_processor": app_processor / ROUNDS * 1000,
        "base_processor": replay_processor / len(direct_runs) * 1000,
    }


def main():
    host.configure(BUILD, os.path.join(BUILD, "test-model", "scripted.gguf"))
    server = host.LoopbackServer(host.MODEL, ["-c", "6144", "-np", "1", "--cache-reuse", "64",
                                              "-t", "1"])
    print(f"load average at start: {os.getloadavg()}")
    try:
        places = {"data on disk": None, "data in memory": "/dev/shm"}
        figures = {name: measure(server, folder) for name, folder in places.items()}
    finally:
        server.close()
    first = next(iter(figures.values()))
    print(f"requests per reply: {', '.join(first['requests'])}; after {2 * ROUNDS} more "
          f"replies the bodies are {first['last_sizes']} bytes")
    print(f"median of {ROUNDS} rounds each (baseline: {2 * ROUNDS} replays), load average at "
          f"end {os.getloadavg()}")
    for name, f in figures.items():
        overhead = f["app_outside"] - f["base_outside"]
        print(f"{name}:")
        print(f"  {'':52} {'whole reply':>12} {'outside the server':>20}")
        print(f"  {'the same requests straight to llama-server (baseline)':52} "
              f"{f['base']:9.1f} ms {f['base_outside']:17.1f} ms")
        print(f"  {'ask_agent in pennowl batch':52} {f['app']:9.1f} ms "
              f"{f['app_outside']:17.1f} ms")
        print(f"  overhead of the app: {overhead:+.1f} ms outside the server, "
              f"{f['app'] - f['base']:+.1f} ms whole; target <= {TARGET_MS} ms: "
              f"{'met' if overhead <= TARGET_MS else 'NOT met'}")
        print(f"  processor time per reply: pennowl batch {f['app_processor']:.1f} ms, the "
              f"replay's own client (Python) {f['base_processor']:.1f} ms")
        print(f"  pennowl call ask_agent (starts the program each time): {f['call']:.1f} ms "
              f"whole ({f['call'] - f['base']:+.1f} ms)")


if __name__ == "__main__":
    main()
