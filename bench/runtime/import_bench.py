#!/usr/bin/env python3
"""Importing a 1 GiB model against `cp` of the same file, in the same run.

Both copy the same source, which is read once beforehand so that it sits in the page cache, to
the same file system; dirty pages are written back (`sync`) before every timed run. Each side
runs ROUNDS times, taking turns at going first; the medians and the best runs of wall time and
of CPU time are compared (on a busy machine the CPU time and the best runs are the steadier
figures). The import also reports its peak
resident memory above its own idle figure.

usage: bench/runtime/import_bench.py [BUILD_DIR]   (default: build)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 1 << 30
ROUNDS = 8


def make_source(path):
    block = bytearray(os.urandom(1 << 20))
    block[0:4] = b"GGUF"
    with open(path, "wb") as out:
        out.write(block)
        block[0:4] = b"\0\0\0\0"
        for _ in range(SIZE // len(block) - 1):
            out.write(block)


def warm(path):
    with open(path, "rb") as source:
        while source.read(1 << 24):
            pass


def timed(command, env=None):
    """Runs a command; returns (wall seconds, CPU seconds, its standard output)."""
    start = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{command[0]} failed with exit code {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, output


def run_cp(source, destination):
    subprocess.run(["sync"], check=True)
    wall, cpu, _ = timed(["cp", source, destination])
    os.unlink(destination)
    return {"wall": wall, "cpu": cpu}


def run_import(program, source, data_home):
    subprocess.run(["sync"], check=True)
    wall, cpu, output = timed([program, source], dict(os.environ, XDG_DATA_HOME=data_home))
    shutil.rmtree(os.path.join(data_home, "Pennowl"))
    figures = json.loads(output)
    figures.update(wall=wall, cpu=cpu)
    return figures


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    program = os.path.join(build, "bench", "runtime", "runtime_import_bench")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build the target runtime_import_bench first")
    work = tempfile.mkdtemp(prefix="pennowl-import-bench-", dir="/tmp")
    try:
        source = os.path.join(work, "bench-model.gguf")
        make_source(source)
        warm(source)
        cp_times, imports = [], []
        for round_number in range(ROUNDS):
            # Whichever side runs first after the write-back pays for it: take turns.
            if round_number % 2 == 0:
                cp_times.append(run_cp(source, os.path.join(work, "cp-copy.gguf")))
                imports.append(run_import(program, source, os.path.join(work, "data")))
            else:
                imports.append(run_import(program, source, os.path.join(work, "data")))
                cp_times.append(run_cp(source, os.path.join(work, "cp-copy.gguf")))
        peak_above_idle = max(i["peak_kib"] - i["idle_kib"] for i in imports) / 1024
        for measure, label in (("wall", "wall time"), ("cpu", "CPU time (user + system)")):
            cp_runs = [c[measure] for c in cp_times]
            import_runs = [i[measure] for i in imports]
            print(f"{label}:")
            print(f"  cp of 1 GiB:     median {statistics.median(cp_runs):.3f} s, "
                  f"best {min(cp_runs):.3f} s, runs {[round(t, 3) for t in cp_runs]}")
            print(f"  import of 1 GiB: median {statistics.median(import_runs):.3f} s, "
                  f"best {min(import_runs):.3f} s, runs {[round(t, 3) for t in import_runs]}")
            print(f"  ratio import/cp: {statistics.median(import_runs) / statistics.median(cp_runs):.2f}"
                  f" of the medians, {min(import_runs) / min(cp_runs):.2f} of the best runs"
                  "  (target at most 1.3)")
        print(f"peak resident memory above idle: {peak_above_idle:.1f} MiB  (target under 16 MB)")
        print(f"progress events per import: {imports[0]['events']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
