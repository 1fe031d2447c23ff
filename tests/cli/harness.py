"""What the end-to-end, fault and progress runners share: clustsplit's texts
from messages.gold, running as an unprivileged user, and the tally of
outcomes that each runner prints last."""

import os
import shutil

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


def unprivileged_prefix():
    """How to run as an ordinary user when root ignores permission bits:
    (prefix, None), or (None, why not)."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return [], None
    if shutil.which("setpriv") is None:
        return None, "running as root without setpriv"
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], None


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
