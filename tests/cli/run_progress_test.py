#!/usr/bin/env python3
"""The progress display, end to end: shown on a terminal's standard error and
erased at the end; nothing at all when standard error is not a terminal.

    run_progress_test.py --binary build/clustsplit

The matrix comes through a FIFO that stalls after the header, so the run lasts
long enough for the display to appear (its size is then unknown: bytes read).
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

CLUSTERS = b"a 0\nb 1\n"
HEADER = b"a\tb\n"
ROWS = b"".join(b"G%d\t1\t2\n" % i for i in range(20000))
STALL_SECONDS = 1.5


def feed_slowly(fifo):
    with open(fifo, "wb") as f:
        f.write(HEADER)
        f.flush()
        time.sleep(STALL_SECONDS)
        f.write(ROWS)


def run(binary, root, stderr_on_terminal):
    fifo = os.path.join(root, "m.fifo")
    os.mkfifo(fifo)
    feeder = threading.Thread(target=feed_slowly, args=(fifo,))
    feeder.start()
    args = [binary, "c.txt", "m.fifo", "0", "1"]
    if stderr_on_terminal:
        leader, follower = pty.openpty()
        proc = subprocess.Popen(args, cwd=root, stdout=subprocess.PIPE, stderr=follower,
                                stdin=subprocess.DEVNULL)
        os.close(follower)
        stdout = proc.stdout.read()
        proc.wait(timeout=60)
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
        expected_out = "0 类有细胞数： 1\n1 类有细胞数： 1\n".encode()
        for on_terminal in (True, False):
            status, stdout, stderr = run(binary, root, on_terminal)
            where = "terminal" if on_terminal else "pipe"
            if status != 0 or stdout != expected_out:
                failures.append(f"{where}: status {status}, stdout {stdout!r}")
            if on_terminal:
                shown = stderr.split(b"\r")
                drawn = [line for line in shown if line.startswith(b"clustsplit: ")]
                if not drawn or b"MiB read" not in drawn[0] or b"MiB/s" not in drawn[0]:
                    failures.append(f"terminal: no progress line in {stderr!r}")
                if not stderr.endswith(b"\r") or shown[-2].strip(b" ") != b"":
                    failures.append(f"terminal: progress not erased at the end: {stderr!r}")
            elif stderr:
                failures.append(f"pipe: standard error should be empty: {stderr!r}")
            with open(os.path.join(root, "1.txt"), "rb") as f:
                if f.read() != b"gene\tb\t\n" + ROWS.replace(b"\t1\t2\n", b"\t2\t\n"):
                    failures.append(f"{where}: 1.txt is wrong")
    finally:
        shutil.rmtree(root)
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{2 - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
