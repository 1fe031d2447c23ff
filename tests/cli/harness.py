"""What the end-to-end, fault and progress runners share: clustsplit's texts
from messages.gold, running as an unprivileged user, finding a Python with
the readers a test needs, and the tally of outcomes that each runner prints
last."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys

GOLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "messages.gold")


def _load_gold(path):
    escapes = {"n": "\n", "t": "\t", "\\": "\\"}
    texts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, _, raw = line.partition("\t")
            text, k = [], 0
            while k < len(raw):
                if raw[k] == "\\" and k + 1 < len(raw):
                    text.append(escapes[raw[k + 1]])
                    k += 2
                else:
                    text.append(raw[k])
                    k += 1
            texts[name] = "".join(text)
    return texts


MESSAGES = _load_gold(GOLD)


def message(entry, **fields):
    """The text |entry| of the gold file with its fields filled in, as bytes."""
    return MESSAGES[entry].format(**{k: str(v) for k, v in fields.items()}).encode()


def text(entry, **fields):
    """message() as a str, for what standard error must contain."""
    return message(entry, **fields).decode()


def count(cluster, cells):
    return message("count_line", cluster=cluster, cells=cells)


def opened_not(path):
    return message("open_failed", path=path)


def created_not(name, reason):
    return message("creation_failed", name=name, reason=reason)


def unprivileged_prefix(uid=65534):
    """How to run as an ordinary user (|uid|, nobody by default) when root
    ignores permission bits and limits: (prefix, None), or (None, why not)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return [], None
    if shutil.which("setpriv") is None:
        return None, "running as root without setpriv"
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"], None


def peak_address_space(argv, cwd, cpus=None, env=None):
    """Runs |argv| in |cwd|, its output discarded, on |cpus| (by default
    those this process may use) and returns the most address space it held
    (VmPeak, in bytes), read while it is stopped at its exit, or None when
    it could not be read (not Linux, or tracing not allowed)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    traceme, cont, set_options = 0, 7, 0x4200
    trace_exit, exit_event = 0x40, 6
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            libc.ptrace(traceme, 0, None, None)
            os.execvpe(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    peak = None
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return peak
        sig = os.WSTOPSIG(status)
        if status >> 16 == exit_event:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmPeak:"):
                        peak = int(line.split()[1]) * 1024
            sig = 0
        elif sig == signal.SIGTRAP:  # each exec stops the traced process once
            libc.ptrace(set_options, pid, None, ctypes.c_void_p(trace_exit))
            sig = 0
        libc.ptrace(cont, pid, None, ctypes.c_void_p(sig))


def sanitizer_build(binary):
    """Whether |binary| was built with AddressSanitizer or ThreadSanitizer,
    which reserve far more address space than they use."""
    with open(binary, "rb") as f:
        content = f.read()
    return b"__asan_init" in content or b"__tsan_init" in content


def python_with(modules):
    """A Python that imports |modules|: this one, or Debian's (whose
    packages, pandas or anndata, another Python first on the path lacks)."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3", shutil.which("python3")]):
        if python and os.path.exists(python):
            probe = subprocess.run([python, "-c", "import " + ", ".join(modules)],
                                   capture_output=True)
            if probe.returncode == 0:
                return python
    return None


def tail(data, size=300):
    return data if len(data) <= size else b"..." + data[-size:]


class Tally:
    """Outcomes ("pass", "fail" or "skip") as they come, each failure and
    skip printed with its detail, and the summary line last."""

    def __init__(self):
        self.counts = {"pass": 0, "fail": 0, "skip": 0}

    def add(self, name, outcome, detail=""):
        self.counts[outcome] += 1
        if outcome != "pass":
            print(f"{outcome.upper()}: {name}" + (f"\n  {detail}" if detail else ""))

    def finish(self):
        """Prints the summary; returns the exit status of the runner."""
        c = self.counts
        print(f"{c['pass']} passed, {c['fail']} failed, {c['skip']} skipped")
        return 1 if c["fail"] else 0
