#!/usr/bin/env python3
"""The progress display, end to end: shown on a terminal's standard error and
erased at the end; nothing at all when standard error is not a terminal.

    run_progress_test.py --binary build/clustsplit

The matrix comes through a FIFO that stalls inside the header and after it, so
the run lasts long enough for the display to appear (its size is then unknown:
bytes read), already while the header is awaited. When standard output is the
same terminal, the count lines must not run into the display's line, and
no warning may run into it either.
"""

import argparse
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from harness import Tally, count

CLUSTERS = b"a 0\nb 1\n"
# Names none of the matrix's cells: a warning comes as soon as the header is read.
OTHER_CLUSTERS = b"z 0\n"
HEADER = b"a\tb\n"
ROWS = b"".join(b"G%d\t1\t2\n" % i for i in range(20000))
STALL_SECONDS = 1.5


def feed_slowly(fifo):
    with open(fifo, "wb") as f:
        f.write(HEADER[:2])
        f.flush()
        time.sleep(STALL_SECONDS)
        f.write(HEADER[2:])
        f.flush()
        time.sleep(STALL_SECONDS)
        f.write(ROWS)


def read_terminal(leader):
    terminal = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal's other side is gone
            break
        if not chunk:
            break
        terminal += chunk
    os.close(leader)
    return terminal


def run(binary, root, where, clusters="c.txt"):
    """Runs a split with standard error on a terminal ("terminal"), standard
    output and error on one terminal ("shared"), or both on pipes ("pipe").
    Returns the status, standard output and what standard error showed (for
    "shared", both are what the terminal showed)."""
    fifo = os.path.join(root, "m.fifo")
    os.mkfifo(fifo)
    feeder = threading.Thread(target=feed_slowly, args=(fifo,))
    feeder.start()
    args = [binary, clusters, "m.fifo", "0", "1"]
    if where == "shared":
        leader, follower = pty.openpty()
        proc = subprocess.Popen(args, cwd=root, stdout=follower, stderr=follower,
                                stdin=subprocess.DEVNULL)
        os.close(follower)
        terminal = read_terminal(leader)
        proc.wait(timeout=60)
        stdout = terminal
    elif where == "terminal":
        leader, follower = pty.openpty()
        proc = subprocess.Popen(args, cwd=root, stdout=subprocess.PIPE, stderr=follower,
                                stdin=subprocess.DEVNULL)
        os.close(follower)
        stdout = proc.stdout.read()
        proc.wait(timeout=60)
        terminal = read_terminal(leader)
    else:
        proc = subprocess.run(args, cwd=root, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=60)
        stdout, terminal = proc.stdout, proc.stderr
    feeder.join()
    os.remove(fifo)
    return proc.returncode, stdout, terminal


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    binary = os.path.abspath(parser.parse_args().binary)
    root = tempfile.mkdtemp(prefix="clustsplit_progress_")
    failures = []
    try:
        with open(os.path.join(root, "c.txt"), "wb") as f:
            f.write(CLUSTERS)
        with open(os.path.join(root, "other.txt"), "wb") as f:
            f.write(OTHER_CLUSTERS)
        expected_out = count(0, 1) + count(1, 1)
        count_lines = expected_out.splitlines()
        for where in ("terminal", "shared", "pipe"):
            status, stdout, stderr = run(binary, root, where)
            if where == "shared":
                # The terminal shows LF as CR LF; each count line must have
                # a line of its own, the display erased before it.
                pieces = stdout.replace(b"\r", b"\n").split(b"\n")
                shown = [p for p in pieces if p in count_lines or p.endswith(count_lines[0])]
                if status != 0 or shown != count_lines:
                    failures.append(f"shared: status {status}, count lines shown as {shown!r}")
                drawn = [p for p in pieces if p.startswith(b"clustsplit: ")]
                if len(drawn) < 2 or any(line in b"".join(drawn) for line in count_lines):
                    failures.append(f"shared: no progress line before and after: {stdout!r}")
            elif status != 0 or stdout != expected_out:
                failures.append(f"{where}: status {status}, stdout {stdout!r}")
            if where != "pipe":
                shown = stderr.split(b"\r")
                drawn = [line for line in shown if line.startswith(b"clustsplit: ")]
                if not drawn or b"MiB read" not in drawn[0] or b"MiB/s" not in drawn[0]:
                    failures.append(f"{where}: no progress line in {stderr!r}")
                last_drawn = max(k for k, line in enumerate(shown) if line.startswith(b"clustsplit: "))
                if not any(line.strip(b" ") == b"" for line in shown[last_drawn + 1:-1]):
                    failures.append(f"{where}: progress not erased at the end: {stderr!r}")
            elif stderr:
                failures.append(f"pipe: standard error should be empty: {stderr!r}")
            with open(os.path.join(root, "1.txt"), "rb") as f:
                if f.read() != b"gene\tb\t\n" + ROWS.replace(b"\t1\t2\n", b"\t2\t\n"):
                    failures.append(f"{where}: 1.txt is wrong")
        # The warning must start a line of its own: the display, drawn while
        # the header was awaited, is erased first.
        status, _, stderr = run(binary, root, "terminal", clusters="other.txt")
        at = stderr.find(b"clustsplit: warning: no cell of")
        before = stderr[:at].split(b"\r")
        if status != 1 or at < 0 or len(before) < 3 or before[-1] != b"" or \
                before[-2].strip(b" ") != b"" or b"MiB" not in before[-3]:
            failures.append(f"warning: status {status}, not on a line of its own: {stderr!r}")
    finally:
        shutil.rmtree(root)
    tally = Tally()
    for where in ("terminal", "shared", "pipe"):
        problems = [f for f in failures if f.startswith(where + ":")]
        tally.add(f"progress with standard error on a {where}", "fail" if problems else "pass",
                  "\n  ".join(problems))
    problems = [f for f in failures if f.startswith("warning:")]
    tally.add("a warning erases the progress line first", "fail" if problems else "pass",
              "\n  ".join(problems))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
