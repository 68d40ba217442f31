#!/usr/bin/env python3
"""Checks a built Debian package without installing it: its file list, its control fields and
dependencies, its size, and the program unpacked into a temporary root, where it must print its
version, open its window (a smoke run under a virtual display), answer a chat message through the
runner that the package carries, and answer one on Mesa's software Vulkan device with a layer
count given.

  tests/package/check_package.py DEB BUILD_DIR   (the scripted test model is read from BUILD_DIR)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

APPLICATION_ID = "com.quorvel.pennowl"
PROGRAM_DIR = "usr/lib/pennowl"
RUNNER_DIR = f"{PROGRAM_DIR}/runtime/llama-vulkan"
ICON_THEME = "usr/share/icons/hicolor"
REQUIRED = [
    "usr/bin/pennowl",
    f"{PROGRAM_DIR}/pennowl",
    f"{PROGRAM_DIR}/libpennowl-window.so",
    f"{PROGRAM_DIR}/libpennowl-serve.so",
    f"{RUNNER_DIR}/llama-completion",
    f"{RUNNER_DIR}/llama-server",
    f"{RUNNER_DIR}/libggml-cpu.so",
    f"{RUNNER_DIR}/libggml-vulkan.so",
    f"usr/share/applications/{APPLICATION_ID}.desktop",
    f"usr/share/metainfo/{APPLICATION_ID}.metainfo.xml",
    f"{ICON_THEME}/scalable/apps/{APPLICATION_ID}.svg",
    f"{ICON_THEME}/48x48/apps/{APPLICATION_ID}.png",
    f"{ICON_THEME}/256x256/apps/{APPLICATION_ID}.png",
]
# Anything else the package may hold.
ALLOWED = [
    # The shared llama and ggml libraries the runner and the server load.
    re.compile(rf"{RUNNER_DIR}/lib[\w-]+\.so(\.\d+)*"),
    re.compile(rf"{ICON_THEME}/(\d+x\d+|scalable)/apps/{re.escape(APPLICATION_ID)}\.(png|svg)"),
]
# What must never reach a package, whatever the allowed list says.
FORBIDDEN = re.compile(
    r"(^|/)(build[^/]*|tests?|bench(marks?)?|CMakeFiles|_CPack_Packages|node_modules|src)(/|$)"
    r"|\.(gguf|o|a|cmake|cpp|hpp)$|fake_runner|test-model|scripted|_tests?$|_bench$",
    re.IGNORECASE,
)
DEPENDENCIES = ["libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0",
                "libvulkan1"]
RECOMMENDED = ["mesa-vulkan-drivers"]
SIZE_LIMIT = 35 * 1000 * 1000
# The runner's files find one another beside themselves, and only there.
RUNTIME_SEARCH_PATH = "[$ORIGIN]"
LAVAPIPE_ICD = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
READ_TAG_REPLY = "Let me look at that file for you."

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", file=sys.stderr)
    return condition


def run(arguments, **options):
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    options.setdefault("timeout", 300)
    return subprocess.run(arguments, **options)


def package_entries(deb):
    """(kind, path, link target or None) of every entry: kind is "d", "-" or "l"."""
    listing = run(["dpkg-deb", "-c", deb], check=True).stdout
    entries = []
    for line in listing.splitlines():
        mode, name = line.split()[0], line.split(None, 5)[5]
        target = None
        if mode.startswith("l"):
            name, target = name.split(" -> ", 1)
        entries.append((mode[0], name.removeprefix("./").rstrip("/"), target))
    return entries


def check_listing(deb):
    entries = package_entries(deb)
    files = {path for kind, path, _ in entries if kind != "d"}
    links = {path: target for kind, path, target in entries if kind == "l"}
    for _, path, _ in entries:
        check(path in ("", "usr") or path.startswith("usr/"), f"{path} is outside /usr")
        check(not FORBIDDEN.search(path), f"the package holds {path}")
    for path in REQUIRED:
        check(path in files, f"the package lacks {path}")
    for path in sorted(files - set(REQUIRED)):
        check(any(pattern.fullmatch(path) for pattern in ALLOWED), f"unexpected file {path}")
    check(links.get("usr/bin/pennowl") == "../lib/pennowl/pennowl",
          f"usr/bin/pennowl points at {links.get('usr/bin/pennowl')}")


def check_control(deb, version):
    fields = {
        name: run(["dpkg-deb", "-f", deb, name], check=True).stdout.strip()
        for name in ("Package", "Version", "Depends", "Recommends", "Installed-Size")
    }
    check(fields["Package"] == "pennowl", f"package name {fields['Package']}")
    check(fields["Version"].split("-")[0] == version,
          f"package version {fields['Version']}, program version {version}")
    depends = {item.split()[0] for item in re.split(r"[,|]", fields["Depends"]) if item.strip()}
    for dependency in DEPENDENCIES:
        check(dependency in depends, f"Depends lacks {dependency}: {fields['Depends']}")
    recommends = {item.split()[0] for item in re.split(r"[,|]", fields["Recommends"])
                  if item.strip()}
    for package in RECOMMENDED:
        check(package in recommends, f"Recommends lacks {package}: {fields['Recommends']}")
    return fields


def check_no_build_paths_in_binaries(root, build_dir):
    runtime = os.path.join(root, RUNNER_DIR)
    for folder, _, names in os.walk(os.path.join(root, PROGRAM_DIR)):
        for name in names:
            path = os.path.join(folder, name)
            dynamic = run(["readelf", "-d", path]).stdout
            for line in dynamic.splitlines():
                if "RPATH" in line or "RUNPATH" in line:
                    check(folder == runtime and line.split()[-1] == RUNTIME_SEARCH_PATH,
                          f"{name} has a library search path: {line.strip()}")
            # Debug information would name the build folder.
            with open(path, "rb") as file:
                check(build_dir.encode() not in file.read(), f"{name} names the build folder")


def metainfo_version(root):
    tree = ElementTree.parse(
        os.path.join(root, f"usr/share/metainfo/{APPLICATION_ID}.metainfo.xml"))
    releases = tree.getroot().findall("./releases/release")
    return releases[0].get("version") if releases else None


def clean_environment(work):
    """Only what a desktop session would give: no LLAMA_DIR, no build folders on the path."""
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    return {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
        # Where the Vulkan driver keeps its shader cache, as in the session that runs the check:
        # a device's first use compiles its shaders, which is slow on the software device.
        "XDG_CACHE_HOME": os.environ.get("XDG_CACHE_HOME")
        or os.path.join(os.path.expanduser("~"), ".cache"),
    }


def batch(program, env, lines):
    text = "".join(json.dumps(line) + "\n" for line in lines)
    finished = run([program, "batch"], input=text, env=env, timeout=600)
    answers = [json.loads(line) for line in finished.stdout.splitlines() if line.strip()]
    return finished, answers


def check_chat(program, env, model, work):
    folder = os.path.join(work, "notes")
    os.makedirs(folder)
    with open(os.path.join(folder, "notes.txt"), "w", encoding="utf-8") as file:
        file.write("Buy owl food.\n")
    ask = {
        "command": "ask_agent",
        "args": {
            "prompt": "Sam: what is in notes.txt?\nHoot:",
            "modelPath": model,
            "allowedFolders": [folder],
            "activeFolder": folder,
            "webEnabled": False,
        },
    }
    finished, answers = batch(program, env, [ask])
    check(finished.returncode == 0, f"batch exited with {finished.returncode}: {finished.stderr}")
    read_events = [
        answer["payload"] for answer in answers
        if answer.get("event") == "file_activity" and answer["payload"].get("kind") == "read"
    ]
    check(any(event["path"] == os.path.join(folder, "notes.txt") and event["ok"]
              for event in read_events),
          f"the model's read tag did not read notes.txt: {finished.stdout}")
    replies = [answer for answer in answers if "line" in answer]
    check(len(replies) == 1 and str(replies[0].get("ok", "")).startswith(READ_TAG_REPLY),
          f"ask_agent answered {finished.stdout}")
    return ask


def check_chat_on_lavapipe(program, env, ask):
    """The packaged host and its Vulkan backend on Mesa's software device, made visible on
    purpose and given a layer count: the same reply, with every layer on llvmpipe."""
    if not check(os.path.exists(LAVAPIPE_ICD), f"{LAVAPIPE_ICD} is missing (mesa-vulkan-drivers)"):
        return
    on_device = json.loads(json.dumps(ask))
    on_device["args"]["gpuLayers"] = 99
    status = {"command": "model_status", "args": {}}
    lavapipe = dict(env, GGML_VK_VISIBLE_DEVICES="0", VK_ICD_FILENAMES=LAVAPIPE_ICD)
    finished, answers = batch(program, lavapipe, [on_device, status])
    replies = {answer["line"]: answer for answer in answers if "line" in answer}
    check(str(replies.get(1, {}).get("ok", "")).startswith(READ_TAG_REPLY),
          f"ask_agent on lavapipe answered {finished.stdout} {finished.stderr}")
    placement = (replies.get(2, {}).get("ok") or {}).get("placement") or ""
    check(placement.startswith("llvmpipe · ") and placement.endswith(" layers"),
          f"the model did not run on llvmpipe: {replies.get(2)}")


def check_runner_is_the_packaged_one(program, env, ask, root):
    """Without the packaged runner the same request must fail: it was the one in use."""
    runner = os.path.join(root, RUNNER_DIR, "llama-completion")
    hidden = runner + ".hidden"
    os.rename(runner, hidden)
    try:
        finished, answers = batch(program, env, [ask])
        replies = [answer for answer in answers if "line" in answer]
        check(len(replies) == 1 and "error" in replies[0],
              f"ask_agent answered without the packaged runner: {finished.stdout}")
    finally:
        os.rename(hidden, runner)


def main():
    deb, build_dir = sys.argv[1:3]
    model = os.path.join(build_dir, "test-model", "scripted.gguf")
    work = tempfile.mkdtemp(prefix="pennowl-package-")
    try:
        root = os.path.join(work, "root")
        run(["dpkg-deb", "-x", deb, root], check=True)
        program = os.path.join(root, "usr/bin/pennowl")
        env = clean_environment(work)

        version_line = run([program, "--version"], env=env).stdout.strip()
        check(re.fullmatch(r"Pennowl \d+\.\d+\.\d+", version_line) is not None,
              f"--version printed {version_line!r}")
        version = version_line.removeprefix("Pennowl ")
        check_listing(deb)
        fields = check_control(deb, version)
        check(metainfo_version(root) == version,
              f"the metadata's release is {metainfo_version(root)}, the program's {version}")
        check_no_build_paths_in_binaries(root, os.path.realpath(build_dir))

        help_text = run([program, "--help"], env=env).stdout
        for subcommand in ("serve", "call", "batch", "diag", "read-page", "search"):
            check(re.search(rf"^\s+{subcommand}\s+\S", help_text, re.MULTILINE) is not None,
                  f"--help does not list {subcommand}")
        check(os.path.join(env["XDG_DATA_HOME"], "Pennowl") in help_text,
              f"--help does not say where data is kept:\n{help_text}")

        smoke = run(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", program, "--smoke"],
                    env=dict(env, PATH=os.environ["PATH"]), timeout=120)
        check(smoke.returncode == 0 and "smoke ok" in smoke.stdout,
              f"the smoke run failed ({smoke.returncode}): {smoke.stdout}{smoke.stderr}")

        ask = check_chat(program, env, model, work)
        check_chat_on_lavapipe(program, env, ask)
        check_runner_is_the_packaged_one(program, env, ask, root)
        check(os.path.getsize(deb) < SIZE_LIMIT,
              f"the package has {os.path.getsize(deb)} bytes, more than {SIZE_LIMIT}")

        print(f"package: {os.path.basename(deb)}, {os.path.getsize(deb)} bytes, "
              f"installed size {fields['Installed-Size']} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} package check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("package ok")


if __name__ == "__main__":
    main()
