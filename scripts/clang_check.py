"""Checks that the engine and the fuzz harnesses compile with clang, as
`make fuzz` builds them, without building anything: the fuzz build is
configured (only configured) in build-clang-check/, and each of its compile
commands runs again with -fsyntax-only, `jobs` at a time. g++ accepts some
C++20 that the clang of the bootstrap does not; this keeps a change that
only g++ accepts from reaching main unseen.

A file that passed is remembered, as ccache remembers an object: by its
command (the checkout's path taken out, so that clones and worktrees share)
and the SHA-256 of every file the compile read, as clang's dependency list
names them (the source, every header, the compiler's own). A later run
whose command and files hash the same skips that file. A failure is never
remembered. The store is $MORVANE_CLANG_CHECK_CACHE, else
$XDG_CACHE_HOME/morvane/clang-check (~/.cache/...); --no-cache checks every
file.

    python scripts/clang_check.py [jobs] [--no-cache]
"""

import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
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


def syntax_only_args(entry):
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
    return out + ["-fsyntax-only", "-w"]


def tree_free(text):
    """The text with this checkout's path taken out."""
    return text.replace(ROOT, "<root>")


def read_deps(path):
    """The files a make-style dependency list names (after the target)."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    _, _, rest = text.partition(": ")
    names, word = [], ""
    i = 0
    while i < len(rest):
        c = rest[i]
        if c == "\\" and i + 1 < len(rest) and rest[i + 1] == " ":
            word += " "
            i += 2
            continue
        if c.isspace():
            if word:
                names.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word:
        names.append(word)
    return names


class Cache:
    """Passed checks, one manifest per command: the file sets (name ->
    SHA-256) with which that command passed."""

    def __init__(self, where, compiler):
        self.where = where
        self.compiler = compiler
        self.lock = threading.Lock()
        self.hashes = {}
        os.makedirs(where, exist_ok=True)

    def file_hash(self, name):
        with self.lock:
            if name in self.hashes:
                return self.hashes[name]
        try:
            with open(name, "rb") as f:
                h = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            h = None
        with self.lock:
            self.hashes[name] = h
        return h

    def manifest(self, args, cwd):
        key = json.dumps([self.compiler, tree_free(cwd), [tree_free(a) for a in args]])
        return os.path.join(self.where, hashlib.sha256(key.encode()).hexdigest() + ".json")

    def passed(self, manifest, cwd):
        try:
            with open(manifest) as f:
                sets = json.load(f)
        except (OSError, ValueError):
            return False
        for files in sets:
            if all(self.file_hash(self.here(n, cwd)) == h for n, h in files.items()):
                return True
        return False

    def here(self, name, cwd):
        return os.path.normpath(os.path.join(cwd, name.replace("<root>", ROOT)))

    def remember(self, manifest, names, cwd, started):
        files = {}
        for n in names:
            path = os.path.normpath(os.path.join(cwd, n))
            try:
                # A file changed while clang read it: what passed is unknown.
                if os.stat(path).st_mtime >= started - 1:
                    return
            except OSError:
                return
            h = self.file_hash(path)
            if h is None:
                return
            files[tree_free(os.path.normpath(os.path.join(cwd, n)))] = h
        try:
            with open(manifest) as f:
                sets = json.load(f)
        except (OSError, ValueError):
            sets = []
        # The newest set first; a few kept, for switching between branches.
        sets = [files] + [s for s in sets if s != files][:7]
        fd, tmp = tempfile.mkstemp(dir=self.where)
        with os.fdopen(fd, "w") as f:
            json.dump(sets, f)
        os.replace(tmp, manifest)


def check(entry, cache):
    args = syntax_only_args(entry)
    cwd = entry["directory"]
    manifest = cache.manifest(args, cwd) if cache else None
    if cache and cache.passed(manifest, cwd):
        return entry["file"], 0, "", True
    with tempfile.TemporaryDirectory() as tmp:
        deps = os.path.join(tmp, "deps.d")
        run = args + (["-MD", "-MF", deps] if cache else [])
        started = time.time()
        r = subprocess.run(run, cwd=cwd, capture_output=True, text=True)
        if r.returncode == 0 and cache and os.path.exists(deps):
            cache.remember(manifest, read_deps(deps), cwd, started)
    return entry["file"], r.returncode, r.stderr, False


def cache_dir():
    if os.environ.get("MORVANE_CLANG_CHECK_CACHE"):
        return os.environ["MORVANE_CLANG_CHECK_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "morvane", "clang-check")


def main():
    argv = [a for a in sys.argv[1:] if a != "--no-cache"]
    use_cache = len(argv) == len(sys.argv) - 1
    jobs = int(argv[0]) if argv else os.cpu_count()
    clang = shutil.which("clang++")
    if not clang:
        print("clang_check: clang++ not found (scripts/bootstrap.sh test installs it)", file=sys.stderr)
        return 1
    entries = configure()
    cache = None
    if use_cache:
        version = subprocess.run([clang, "--version"], capture_output=True, text=True).stdout
        try:
            cache = Cache(cache_dir(), [os.path.realpath(clang), version])
        except OSError as e:
            print(f"clang_check: no cache ({e}); checking every file", file=sys.stderr)
    failed = []
    skipped = 0
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for file, rc, err, cached in pool.map(lambda e: check(e, cache), entries):
            skipped += cached
            if rc != 0:
                failed.append(os.path.relpath(file, ROOT))
                sys.stderr.write(err)
    if failed:
        print(f"clang_check: {len(failed)} of {len(entries)} files do not compile with clang: "
              + ", ".join(failed), file=sys.stderr)
        return 1
    print(f"clang_check: {len(entries)} files compile with clang"
          + (f" ({skipped} unchanged since they last passed)" if skipped else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
