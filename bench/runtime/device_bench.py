#!/usr/bin/env python3
"""Prompt reading and reply writing of the model of realistic size (scripts/make-test-model
--realistic) on Mesa's software Vulkan device (lavapipe), against the CPU backend of the same
runner in the same run, as the runner reports them. Lavapipe draws on the same processor, so it is
expected to be slower: the figures show that the graphics path works and what a device's first
use costs while its shaders are compiled.

  bench/runtime/device_bench.py BUILD_DIR [REPETITIONS] [REPLY_TOKENS] [PERSONA_LINES]

REPETITIONS is 3, REPLY_TOKENS 600 and PERSONA_LINES 40 (a prompt of about 600 tokens) by default;
a slow device finishes sooner with fewer of each, at the price of figures from shorter runs.

The first lavapipe run starts from an empty shader cache of its own (MESA_SHADER_CACHE_DIR), so it
pays for compiling the shaders; the measured runs after it use that cache, as a second start does.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

REPLY_TOKENS = 600
PERSONA_LINES = 40
LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
PERF = {
    "load_ms": re.compile(r"load time =\s+([\d.]+) ms"),
    "prompt": re.compile(r"prompt eval time =\s+([\d.]+) ms /\s+(\d+) tokens"),
    "reply": re.compile(r"\beval time =\s+([\d.]+) ms /\s+(\d+) runs"),
}


def prompt_text(persona_lines):
    """A persona and a chat, as a real prompt begins: about 600 tokens with 40 persona lines."""
    lines = ["I am Dod, a small owl who keeps notes for my friend Sam."]
    lines += [f"A line of the persona that stays the same, number {i}."
              for i in range(persona_lines)]
    lines += [f"Sam: question {i}\nDod: ok" for i in range(10)]
    return "\n".join(lines) + "\nSam: and now?\nDod:"


def run(runner, model, layers, env):
    arguments = [runner, "-m", model, "-p", prompt_text(PERSONA_LINES), "-n", str(REPLY_TOKENS),
                 "-c", "6144",
                 "--no-display-prompt", "-no-cnv", "--color", "off", "-r", "User:",
                 "-ngl", str(layers)]
    finished = subprocess.run(arguments, env=env, capture_output=True, text=True, timeout=3600,
                              check=False)
    if finished.returncode != 0:
        sys.exit(f"the runner failed ({finished.returncode}): {finished.stderr[-2000:]}")
    figures = {}
    for name, pattern in PERF.items():
        match = pattern.search(finished.stderr)
        if not match:
            sys.exit(f"the runner printed no {name} figure:\n{finished.stderr[-2000:]}")
        figures[name] = tuple(float(group) for group in match.groups())
    return {
        "load_s": figures["load_ms"][0] / 1000,
        "prompt_tps": figures["prompt"][1] / figures["prompt"][0] * 1000,
        "prompt_s": figures["prompt"][0] / 1000,
        "reply_tps": figures["reply"][1] / figures["reply"][0] * 1000,
    }


def shown(name, figures):
    """Prints one run's figures as it ends (a slow machine may not see the last run), and gives
    them back."""
    print(f"run on {name}: prompt {figures['prompt_tps']:.2f} tokens/s, reply "
          f"{figures['reply_tps']:.2f} tokens/s, load {figures['load_s']:.1f} s, load average "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    return figures


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def main():
    build = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    global REPLY_TOKENS, PERSONA_LINES
    REPLY_TOKENS = int(sys.argv[3]) if len(sys.argv) > 3 else REPLY_TOKENS
    PERSONA_LINES = int(sys.argv[4]) if len(sys.argv) > 4 else PERSONA_LINES
    runner = os.path.join(build, "runtime", "llama-vulkan", "llama-completion")
    model = os.path.join(build, "test-model", "scripted-1b.gguf")
    for path in (runner, model, LAVAPIPE_ICD):
        if not os.path.exists(path):
            sys.exit(f"missing {path}")
    cache = tempfile.mkdtemp(prefix="pennowl-shader-cache-")
    try:
        lavapipe = dict(os.environ, GGML_VK_VISIBLE_DEVICES="0", VK_ICD_FILENAMES=LAVAPIPE_ICD,
                        MESA_SHADER_CACHE_DIR=cache)
        first = shown("lavapipe, cold shaders", run(runner, model, 99, lavapipe))
        cpu = [shown("CPU", run(runner, model, 0, dict(os.environ))) for _ in range(repetitions)]
        device = [shown("lavapipe", run(runner, model, 99, lavapipe))
                  for _ in range(repetitions)]
    finally:
        shutil.rmtree(cache, ignore_errors=True)

    print(f"model {os.path.basename(model)}, median of {repetitions} runs each "
          f"(at most {REPLY_TOKENS} reply tokens, {PERSONA_LINES} persona lines), "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'':34} {'CPU (baseline)':>16} {'lavapipe':>16} {'lavapipe/CPU':>14}")
    for label, key, unit in (("prompt reading", "prompt_tps", "tokens/s"),
                             ("reply writing", "reply_tps", "tokens/s"),
                             ("model load", "load_s", "s")):
        base, measured = median(cpu, key), median(device, key)
        print(f"{label:34} {base:>9.2f} {unit:<6} {measured:>9.2f} {unit:<6} "
              f"{measured / base:>13.2f}x")
    print(f"{'lavapipe first use (cold shaders)':34} {'':16} "
          f"{first['load_s'] + first['prompt_s']:>9.2f} s      load + prompt, against "
          f"{median(device, 'load_s') + median(device, 'prompt_s'):.2f} s warm")


if __name__ == "__main__":
    main()
