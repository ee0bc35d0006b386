"""Checks that the engine and the fuzz harnesses compile with clang, as
`make fuzz` builds them, without building anything: the fuzz build is
configured (only configured) in build-clang-check/, and each of its compile
commands runs again with -fsyntax-only, `jobs` at a time. g++ accepts some
C++20 that the clang of the bootstrap does not; this keeps a change that
only g++ accepts from reaching main unseen.

    python scripts/clang_check.py [jobs]
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-clang-check")


def configure():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                    "-DMORVANE_FUZZ=ON", "-DMORVANE_TESTS=OFF", "-DMORVANE_PYTHON=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        return json.load(f)


def syntax_only(entry):
    args = shlex.split(entry["command"])
    # The compiler launcher (ccache) and the output are of no use here.
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a not in ("-MD", "-MMD", "-c"):
            out.append(a)
    # Warnings are the build's business; only what does not compile fails.
    out += ["-fsyntax-only", "-w"]
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main():
    jobs = int(sys.argv[1]) if len(sys.argv) > 1 else os.cpu_count()
    if not shutil.which("clang++"):
        print("clang_check: clang++ not found (scripts/bootstrap.sh test installs it)", file=sys.stderr)
        return 1
    entries = configure()
    failed = []
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for file, rc, err in pool.map(syntax_only, entries):
            if rc != 0:
                failed.append(os.path.relpath(file, ROOT))
                sys.stderr.write(err)
    if failed:
        print(f"clang_check: {len(failed)} of {len(entries)} files do not compile with clang: "
              + ", ".join(failed), file=sys.stderr)
        return 1
    print(f"clang_check: {len(entries)} files compile with clang")
    return 0


if __name__ == "__main__":
    sys.exit(main())
