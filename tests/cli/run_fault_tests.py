#!/usr/bin/env python3
"""Fault tests of the clustsplit binary: closed or full standard output, full
disks, unwritable places, few file handles, pipes, inputs changing while they
are read, and memory running out.

    run_fault_tests.py --binary build/clustsplit [--prefix RUNNER] [--reads xz,zstd,bzip2]

Whatever the fault, clustsplit must not crash or hang, must write every file
it can completely, and must report what it could not do (exit status 1).

Cases that need permissions run as an unprivileged user
through setpriv when run as root, and are skipped with the reason otherwise.
"""

import argparse
import bz2
import fcntl
import gzip
import lzma
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from harness import (Tally, count, created_not, message, opened_not, sanitizer_build, tail,
                     unprivileged_prefix)

RUN_TIMEOUT = 60  # seconds; a run that takes longer has hung


class Skip(Exception):
    pass


class Dataset:
    """A generated cluster file and matrix, and what clustsplit must write for
    each cluster. Gene rows cycle through a few value templates, so that large
    matrices cost little to make and to check; every tenth gene is an MT- gene."""

    def __init__(self, cells, genes, cluster_of, variant=0):
        self.cells = [f"C{i:05d}-1" for i in range(cells)]
        self.cluster_of = {}
        for i, name in enumerate(self.cells):
            cluster = cluster_of(i)
            if cluster is not None:
                self.cluster_of[name] = cluster
        self.genes = [("MT-" if g % 10 == 3 else "G") + str(g) for g in range(genes)]
        self.templates = [[str((t * 13 + i * 7 + variant) % 1000) for i in range(cells)]
                          for t in range(16)]

    def clusters_bytes(self):
        return "".join(f"{name} {c}\n" for name, c in self.cluster_of.items()).encode()

    def matrix_bytes(self):
        rows = ["\t".join(values) for values in self.templates]
        lines = ["\t".join(self.cells)]
        lines += [gene + "\t" + rows[g % len(rows)] for g, gene in enumerate(self.genes)]
        return ("\n".join(lines) + "\n").encode()

    def selected(self, cluster):
        return [i for i, name in enumerate(self.cells) if self.cluster_of.get(name) == cluster]

    def expected(self, cluster):
        chosen = self.selected(cluster)
        cuts = ["".join(values[i] + "\t" for i in chosen) for values in self.templates]
        lines = ["gene\t" + "".join(self.cells[i] + "\t" for i in chosen) + "\n"]
        lines += [gene + "\t" + cuts[g % len(cuts)] + "\n"
                  for g, gene in enumerate(self.genes) if not gene.startswith("MT-")]
        return "".join(lines).encode()

    def count_lines(self, first, last):
        return b"".join(count(c, len(self.selected(c))) for c in range(first, last + 1))

    def lay_out(self, root, clusters="c.txt", matrix="m.txt"):
        write(os.path.join(root, clusters), self.clusters_bytes())
        write(os.path.join(root, matrix), self.matrix_bytes())

    def lay_out_folder(self, root, folder="f", by_gene=False):
        """The matrix as a Cell Ranger folder, ordered by cell, or by gene."""
        os.mkdir(os.path.join(root, folder))
        write(os.path.join(root, folder, "barcodes.tsv"),
              "".join(name + "\n" for name in self.cells).encode())
        write(os.path.join(root, folder, "features.tsv"),
              "".join(f"id{g}\t{gene}\n" for g, gene in enumerate(self.genes)).encode())
        places = [(g, i) for i in range(len(self.cells)) for g in range(len(self.genes))]
        if by_gene:
            places.sort()
        entries = [f"{g + 1} {i + 1} {self.templates[g % len(self.templates)][i]}\n"
                   for g, i in places if self.templates[g % len(self.templates)][i] != "0"]
        write(os.path.join(root, folder, "matrix.mtx"),
              (f"%%MatrixMarket matrix coordinate integer general\n"
               f"{len(self.genes)} {len(self.cells)} {len(entries)}\n"
               + "".join(entries)).encode())


# A Cell Ranger folder of four cells and three genes, two clusters of two.
SPARSE_FILES = {
    "c.txt": b"A-1 0\nB-1 1\nC-1 0\nD-1 1\n",
    "f/barcodes.tsv": b"A-1\nB-1\nC-1\nD-1\n",
    "f/features.tsv": b"g1\tXkr4\ng2\tSox17\ng3\tCd4\n",
    "f/matrix.mtx": b"%%MatrixMarket matrix coordinate integer general\n3 4 3\n1 1 5\n2 2 7\n3 4 1\n",
}


def lay_out_sparse(t):
    os.mkdir(t.path("f"))
    for name, data in SPARSE_FILES.items():
        write(t.path(name), data)


def expect_sparse_refused(t, result, path, *said):
    """The run treated the matrix |path| as one that cannot be opened,
    standard error saying one of |said| and nothing else."""
    t.expect_status(result, 1)
    t.expect_stdout(result, opened_not(path) * 2)
    t.expect(result.stderr in said, f"stderr {tail(result.stderr)!r}, wanted one of {said!r}")
    for c in range(2):
        t.expect(t.file_is(f"{c}.txt", b""), f"{c}.txt is not an empty file")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def limits(open_files=None, address_space=None, close=()):
    """A preexec_fn setting resource limits and closing descriptors."""
    def apply():
        if open_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        for fd in close:
            os.close(fd)
    return apply


class Case:
    """One fault's run: a fresh directory, the binary, and the problems found."""

    def __init__(self, binary, prefix, sanitized):
        self.binary = binary
        self.prefix = prefix
        self.sanitized = sanitized
        self.base = tempfile.mkdtemp(prefix="clustsplit_fault_")
        os.chmod(self.base, 0o755)
        self.dir = os.path.join(self.base, "run")
        os.mkdir(self.dir)
        self.problems = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def command(self, args, user=()):
        return list(user) + self.prefix + [self.binary] + args

    def run(self, args, user=(), timeout=RUN_TIMEOUT, **options):
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        options.setdefault("stdin", subprocess.DEVNULL)
        try:
            return subprocess.run(self.command(args, user), cwd=self.dir, timeout=timeout,
                                  **options)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"hung: still running after {timeout} s")

    def expect(self, condition, text):
        if not condition:
            self.problems.append(text)

    def expect_status(self, result, status):
        self.expect(result.returncode == status,
                    f"exit status {result.returncode}, wanted {status}"
                    + (f"; stderr {tail(result.stderr)!r}" if result.stderr else ""))

    def expect_stdout(self, result, wanted):
        self.expect(result.stdout == wanted,
                    f"stdout {tail(result.stdout)!r}, wanted {tail(wanted)!r}")

    def expect_no_stderr(self, result):
        self.expect(not result.stderr, f"unexpected stderr {tail(result.stderr)!r}")

    def expect_files(self, dataset, clusters):
        """Every listed cluster's file holds exactly what it must."""
        wrong = [c for c in clusters if not self.file_is(f"{c}.txt", dataset.expected(c))]
        if wrong:
            self.problems.append(f"{len(wrong)} file(s) not as they must be, "
                                 f"the first {wrong[0]}.txt")

    def file_is(self, name, wanted):
        path = self.path(name)
        return os.path.isfile(path) and not os.path.islink(path) and read(path) == wanted

    def nobody(self):
        """The prefix that runs as an unprivileged user, with the run
        directory made traversable and writable for that user."""
        user, why = unprivileged_prefix()
        if user is None:
            raise Skip(why)
        os.chmod(self.dir, 0o777)
        return user

    def clean_up(self):
        for dirpath, _, _ in os.walk(self.base):
            os.chmod(dirpath, 0o755)
        shutil.rmtree(self.base)


FAULTS = []
# The compressed formats besides gzip the build reads (--reads).
READS = set()


def fault(name):
    def register(check):
        FAULTS.append((name, check))
        return check
    return register


# The small fixture every case that needs no particular shape uses.
SMALL = Dataset(12, 30, lambda i: i % 4)


@fault("standard output already closed by its reader: files complete, status 1")
def stdout_pipe_closed(t):
    SMALL.lay_out(t.dir)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = t.run(["c.txt", "m.txt", "0", "3"], stdout=write_end)
    finally:
        os.close(write_end)
    t.expect_status(result, 1)
    t.expect_files(SMALL, range(4))


@fault("standard output closed after the first line (| head -n 1): files complete, status 1")
def stdout_closed_by_head(t):
    # A 4 KiB pipe and head's single read hold far less than the thousand
    # count lines, so clustsplit surely writes into the closed pipe later on.
    data = Dataset(3000, 20, lambda i: i % 1000)
    data.lay_out(t.dir)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)  # Linux's number
    head = subprocess.Popen(["head", "-n", "1"], stdin=read_end, stdout=subprocess.PIPE)
    os.close(read_end)
    try:
        result = t.run(["c.txt", "m.txt", "0", "999"], stdout=write_end)
    finally:
        os.close(write_end)
    first_line = head.communicate(timeout=RUN_TIMEOUT)[0]
    t.expect(first_line == count(0, 3), f"head printed {first_line!r}")
    t.expect_status(result, 1)
    t.expect_no_stderr(result)
    t.expect_files(data, range(1000))


@fault("standard output is a full device: said once on standard error, files complete, status 1")
def stdout_full(t):
    SMALL.lay_out(t.dir)
    with open("/dev/full", "wb") as full:
        result = t.run(["c.txt", "m.txt", "0", "3"], stdout=full)
    t.expect_status(result, 1)
    t.expect_files(SMALL, range(4))
    said = message("stdout_write_error", reason="no space left on device")
    t.expect(result.stderr == said, f"stderr {tail(result.stderr)!r}")


@fault("standard output closed before the start: no output file takes its place")
def stdout_closed_at_start(t):
    SMALL.lay_out(t.dir)
    result = t.run(["c.txt", "m.txt", "0", "3"], preexec_fn=limits(close=[1]))
    t.expect_status(result, 1)
    t.expect_files(SMALL, range(4))


@fault("standard error closed before the start: no message lands in an output file")
def stderr_closed_at_start(t):
    SMALL.lay_out(t.dir)
    result = t.run(["c.txt", "/proc/self/mem", "0", "1"], preexec_fn=limits(close=[2]))
    t.expect_status(result, 1)
    for name in ("0.txt", "1.txt"):
        t.expect(t.file_is(name, b""), f"{name} holds {read(t.path(name))[:80]!r}")


@fault("disk full: a file on /dev/full is reported once, later batches complete")
def disk_full(t):
    # Large enough for the full file to be flushed many times; four files a
    # batch under the handle limit put clusters after it in later passes.
    data = Dataset(40, 40000, lambda i: i % 10)
    data.lay_out(t.dir)
    os.symlink("/dev/full", t.path("5.txt"))
    result = t.run(["c.txt", "m.txt", "0", "9"], preexec_fn=limits(open_files=20))
    t.expect_status(result, 1)
    t.expect_stdout(result, data.count_lines(0, 9))
    said = message("output_write_error", name="5.txt", reason="no space left on device")
    t.expect(result.stderr.count(said) == 1, f"stderr {tail(result.stderr)!r}")
    t.expect(os.readlink(t.path("5.txt")) == "/dev/full", "the link was replaced")
    t.expect_files(data, [c for c in range(10) if c != 5])


@fault("disk full at closing, several files on several threads: each said once, in cluster order")
def disk_full_at_close(t):
    # Small files: each is written whole when it is closed, and the files
    # close on several threads at once.
    data = Dataset(40, 400, lambda i: i % 10)
    data.lay_out(t.dir)
    full = (6, 1, 3)
    for cluster in full:
        os.symlink("/dev/full", t.path(f"{cluster}.txt"))
    said = b"".join(message("output_write_error", name=f"{c}.txt", reason="no space left on device")
                    for c in sorted(full))
    for _ in range(5):
        result = t.run(["--threads", "8", "c.txt", "m.txt", "0", "9"])
        t.expect_status(result, 1)
        t.expect_stdout(result, data.count_lines(0, 9))
        t.expect(result.stderr == said, f"stderr {tail(result.stderr)!r}, wanted {said!r}")
    t.expect_files(data, [c for c in range(10) if c not in full])


@fault("read-only working directory: a creation message per cluster, counts still printed")
def read_only_directory(t):
    user = t.nobody()
    SMALL.lay_out(t.base)
    os.chmod(t.dir, 0o555)
    result = t.run(["../c.txt", "../m.txt", "0", "2"], user)
    wanted = b"".join(created_not(f"{c}.txt", "permission denied") + count(c, 3)
                      for c in range(3))
    t.expect_status(result, 1)
    t.expect_stdout(result, wanted)
    t.expect(os.listdir(t.dir) == [], f"files created: {os.listdir(t.dir)}")


@fault("an existing unwritable N.txt: reported, left alone, the others written")
def unwritable_output(t):
    user = t.nobody()
    SMALL.lay_out(t.dir)
    write(t.path("1.txt"), b"keep me\n")
    os.chmod(t.path("1.txt"), 0o444)
    result = t.run(["c.txt", "m.txt", "0", "3"], user)
    t.expect_status(result, 1)
    t.expect_stdout(result, count(0, 3) + created_not("1.txt", "permission denied")
                    + count(1, 3) + count(2, 3) + count(3, 3))
    t.expect(read(t.path("1.txt")) == b"keep me\n", "1.txt was changed")
    t.expect_files(SMALL, [0, 2, 3])


@fault("an unreadable matrix: one open message per cluster, the run goes on")
def unreadable_matrix(t):
    user = t.nobody()
    SMALL.lay_out(t.dir)
    os.chmod(t.path("m.txt"), 0o600)
    result = t.run(["c.txt", "m.txt", "0", "2"], user)
    t.expect_status(result, 1)
    t.expect_stdout(result, opened_not("m.txt") * 3)
    t.expect(result.stderr == message("cannot_open", path="m.txt", reason="permission denied"),
             f"stderr {tail(result.stderr)!r}")
    for c in range(3):
        t.expect(t.file_is(f"{c}.txt", b""), f"{c}.txt is not an empty file")


@fault("a matrix folder that may not be searched: the system's reason, not missing files")
def unsearchable_folder(t):
    user = t.nobody()
    lay_out_sparse(t)
    os.chmod(t.path("f"), 0o644)
    result = t.run(["c.txt", "f", "0", "1"], user)
    expect_sparse_refused(t, result, "f",
                          message("cannot_open", path="f", reason="permission denied"))


@fault("N.txt is a directory: reported, left alone with its contents, the others written")
def output_is_directory(t):
    SMALL.lay_out(t.dir)
    os.mkdir(t.path("2.txt"))
    write(t.path("2.txt/inside"), b"x")
    result = t.run(["c.txt", "m.txt", "0", "3"])
    t.expect_status(result, 1)
    t.expect_stdout(result, count(0, 3) + count(1, 3) + created_not("2.txt", "is a directory")
                    + count(2, 3) + count(3, 3))
    t.expect(os.listdir(t.path("2.txt")) == ["inside"], "the directory was changed")
    t.expect_files(SMALL, [0, 1, 3])


@fault("N.txt is a FIFO nobody reads: the run neither hangs nor loses the data silently")
def output_is_fifo(t):
    data = Dataset(8, 20000, lambda i: i % 2)
    data.lay_out(t.dir)
    os.mkfifo(t.path("0.txt"))
    result = t.run(["c.txt", "m.txt", "0", "1"], timeout=10)  # the whole run takes milliseconds
    t.expect_status(result, 1)
    t.expect(b"0.txt" in result.stdout + result.stderr, "nothing says 0.txt was not written")
    t.expect(stat.S_ISFIFO(os.lstat(t.path("0.txt")).st_mode), "the FIFO was replaced")
    t.expect_files(data, [1])


@fault("no thread to be had (ulimit -u): the text, the folder and compressed text split on one thread")
def no_threads(t):
    # The limit counts every process of the user: one of its own, that no
    # other run (another table's at the same time) shares.
    user, why = unprivileged_prefix(uid=60000 + os.getpid() % 5000)
    if user is None:
        raise Skip(why)
    os.chmod(t.dir, 0o777)
    SMALL.lay_out(t.dir)
    SMALL.lay_out_folder(t.dir)
    def one_process():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
    # The leak check at the exit of a sanitizer build needs a thread.
    quiet_exit = {**os.environ, "ASAN_OPTIONS": "detect_leaks=0"}
    # A matrix compressed in a format decoded ahead on a thread of its own.
    matrices = ["m.txt", "f"]
    for name, compress in (("xz", lzma.compress), ("bzip2", bz2.compress)):
        if name in READS:
            with open(t.path("m.txt"), "rb") as plain, open(t.path("m." + name), "wb") as packed:
                packed.write(compress(plain.read()))
            matrices.append("m." + name)
    for matrix in matrices:
        result = t.run(["c.txt", matrix, "0", "3"], user, preexec_fn=one_process, env=quiet_exit)
        t.expect_status(result, 0)
        t.expect_stdout(result, SMALL.count_lines(0, 3))
        t.expect_no_stderr(result)
        t.expect_files(SMALL, range(4))


def split_under_handle_limit(t, data, last, open_files):
    data.lay_out(t.dir)
    result = t.run(["c.txt", "m.txt", "0", str(last)], preexec_fn=limits(open_files=open_files))
    t.expect_status(result, 0)
    t.expect_stdout(result, data.count_lines(0, last))
    t.expect_no_stderr(result)
    t.expect_files(data, range(last + 1))


@fault("1,000 clusters under ulimit -n 64: every file correct")
def thousand_clusters_few_handles(t):
    split_under_handle_limit(t, Dataset(3000, 20, lambda i: i % 1000), 999, 64)


@fault("2,000 clusters over a small matrix under ulimit -n 256: every file correct")
def two_thousand_clusters(t):
    split_under_handle_limit(t, Dataset(300, 12, lambda i: (i * 7) % 2000), 1999, 256)


@fault("a Cell Ranger folder under ulimit -n 5: the file that cannot be opened, and why")
def sparse_few_handles(t):
    lay_out_sparse(t)
    result = t.run(["c.txt", "f", "0", "1"], preexec_fn=limits(open_files=5))
    expect_sparse_refused(t, result, "f", *(
        message("sparse_file_not_opened", path=f"f/{name}", reason="too many open files")
        for name in ("barcodes.tsv", "features.tsv", "matrix.mtx")))


@fault("kept values set aside in an unwritable TMPDIR: refused as a matrix that cannot be opened")
def spill_directory_unwritable(t):
    user = t.nobody()
    lay_out_sparse(t)
    os.mkdir(t.path("tmp"), 0o555)
    result = t.run(["--memory", "1", "c.txt", "f", "0", "1"], user,
                   env={**os.environ, "TMPDIR": t.path("tmp")})
    expect_sparse_refused(t, result, "f", message(
        "spill_failure", path="f/matrix.mtx", directory=t.path("tmp"), reason="permission denied"))


def ignore_file_size_signal_and_limit(size):
    """A preexec_fn under which a write past |size| bytes fails with EFBIG,
    as on a full disk, instead of killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


@fault("the disk fills while kept values are set aside: refused, nothing half-written")
def spill_disk_full(t):
    data = Dataset(40, 400, lambda i: i % 4)
    data.lay_out_folder(t.dir)
    write(t.path("c.txt"), data.clusters_bytes())
    result = t.run(["--memory", "1", "c.txt", "f", "0", "3"],
                   preexec_fn=ignore_file_size_signal_and_limit(64 << 10),
                   env={**os.environ, "TMPDIR": t.dir})
    t.expect_status(result, 1)
    t.expect_stdout(result, opened_not("f") * 4)
    said = message("spill_failure", path="f/matrix.mtx", directory=t.dir, reason="file too large")
    t.expect(result.stderr == said, f"stderr {tail(result.stderr)!r}, wanted {said!r}")
    for c in range(4):
        t.expect(t.file_is(f"{c}.txt", b""), f"{c}.txt is not an empty file")


@fault("killed while kept values are set aside: no temporary file is left")
def spill_killed(t):
    data = Dataset(200, 4000, lambda i: i % 4)
    data.lay_out_folder(t.dir)
    write(t.path("c.txt"), data.clusters_bytes())
    os.mkdir(t.path("tmp"))
    process = subprocess.Popen(t.command(["--memory", "1", "c.txt", "f", "0", "3"]), cwd=t.dir,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env={**os.environ, "TMPDIR": t.path("tmp")})
    held = False
    fds = f"/proc/{process.pid}/fd"
    while process.poll() is None and not held:
        try:
            held = any(os.readlink(os.path.join(fds, fd)).startswith(t.path("tmp"))
                       for fd in os.listdir(fds))
        except OSError:
            pass
    process.kill()
    process.wait()
    t.expect(held, "the run ended before it held a file in TMPDIR")
    t.expect(os.listdir(t.path("tmp")) == [], f"left in TMPDIR: {os.listdir(t.path('tmp'))}")


# Makes reads of deleted files, as the file of values set aside is, fail
# with EIO once FAIL_AFTER of them have been served.
READ_FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int reads_served;

static int read_fails(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = 0;
  if (strstr(target, " (deleted)") == NULL) return 0;
  return __atomic_fetch_add(&reads_served, 1, __ATOMIC_SEQ_CST) >= atoi(getenv("FAIL_AFTER"));
}

ssize_t pread(int fd, void* to, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  if (read_fails(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, to, size, offset);
}
"""


@fault("kept values set aside cannot be read back: status 1, no Matrix Market folder left")
def spill_read_fails(t):
    if t.sanitized or t.prefix:
        raise Skip("the read fault is preloaded into the binary alone, without a sanitizer")
    write(t.path("shim.c"), READ_FAULT_SHIM.encode())
    compiler = os.environ.get("CC", "cc")
    try:
        subprocess.run([compiler, "-shared", "-fPIC", "-o", t.path("shim.so"), t.path("shim.c"),
                        "-ldl"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Skip(f"no C compiler to build the read fault with: {error}")
    data = Dataset(40, 400, lambda i: i % 4)
    # By gene: a folder in the order of cells would go straight to the
    # outputs, and nothing would be set aside.
    data.lay_out_folder(t.dir, by_gene=True)
    write(t.path("c.txt"), data.clusters_bytes())
    result = t.run(["--memory", "1", "--format", "mtx", "c.txt", "f", "0", "3"],
                   env={**os.environ, "TMPDIR": t.dir, "LD_PRELOAD": t.path("shim.so"),
                        "FAIL_AFTER": "5"})
    t.expect_status(result, 1)
    t.expect_stdout(result, b"".join(count(c, 10) for c in range(4)))
    said = message("spill_read_failure", path="f", directory=t.dir, reason="input/output error")
    t.expect(result.stderr == said, f"stderr {tail(result.stderr)!r}, wanted {said!r}")
    left = sorted(set(os.listdir(t.dir)) - {"c.txt", "f", "shim.c", "shim.so"})
    t.expect(left == [], f"left beside the inputs: {left}")


@fault("inherited descriptors leave few handles: batches shrink, nothing is reported")
def inherited_descriptors(t):
    data = Dataset(100, 20, lambda i: i % 20)
    data.lay_out(t.dir)
    inherited = [os.open("/dev/null", os.O_RDONLY) for _ in range(50)]
    try:
        result = t.run(["c.txt", "m.txt", "0", "19"], pass_fds=inherited,
                       preexec_fn=limits(open_files=64))
    finally:
        for fd in inherited:
            os.close(fd)
    t.expect_status(result, 0)
    t.expect_stdout(result, data.count_lines(0, 19))
    t.expect_no_stderr(result)
    t.expect_files(data, range(20))


def feed_fifo(path, data):
    """Writes |data| into the FIFO |path| once a reader opens it."""
    def feed():
        with open(path, "wb") as f:
            f.write(data)
    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


def run_in_bash(t, script):
    """Runs |script| with the binary's command as "$@", for bash's own pipes."""
    try:
        return subprocess.run(["bash", "-c", script, "bash"] + t.command([]), cwd=t.dir,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"hung: still running after {RUN_TIMEOUT} s")


@fault("the matrix and the cluster file are pipes: one batch splits correctly")
def inputs_are_pipes(t):
    data = Dataset(60, 500, lambda i: i % 6)
    data.lay_out(t.dir, clusters="c.src", matrix="m.src")
    os.mkfifo(t.path("m.fifo"))
    feeder = feed_fifo(t.path("m.fifo"), data.matrix_bytes())
    by_fifo = t.run(["c.src", "m.fifo", "0", "5"])
    feeder.join(RUN_TIMEOUT)
    t.expect_status(by_fifo, 0)
    t.expect_stdout(by_fifo, data.count_lines(0, 5))
    t.expect_files(data, range(6))
    for c in range(6):
        os.remove(t.path(f"{c}.txt"))
    by_substitution = run_in_bash(t, 'exec "$@" <(cat c.src) <(cat m.src) 0 5')
    t.expect_status(by_substitution, 0)
    t.expect_stdout(by_substitution, data.count_lines(0, 5))
    t.expect_files(data, range(6))


@fault("a Matrix Market file through a pipe or FIFO is refused, plain or compressed")
def matrix_market_pipe(t):
    lay_out_sparse(t)
    by_substitution = run_in_bash(t, 'exec "$@" c.txt <(cat f/matrix.mtx) 0 1')
    pipe = re.match(rb"clustsplit: (/dev/fd/[0-9]+): ", by_substitution.stderr)
    path = pipe.group(1).decode() if pipe else "/dev/fd/N"
    expect_sparse_refused(t, by_substitution, path, message("mtx_from_pipe", path=path))
    os.mkfifo(t.path("m.fifo"))
    feeder = feed_fifo(t.path("m.fifo"), gzip.compress(SPARSE_FILES["f/matrix.mtx"]))
    by_fifo = t.run(["c.txt", "m.fifo", "0", "1"])
    feeder.join(RUN_TIMEOUT)
    expect_sparse_refused(t, by_fifo, "m.fifo", message("mtx_from_pipe", path="m.fifo"))


@fault("a FIFO cluster file whose cells are all outside the range: not reopened, no hang")
def fifo_clusters_outside_range(t):
    SMALL.lay_out(t.dir, clusters="c.src")
    os.mkfifo(t.path("c.fifo"))
    feeder = feed_fifo(t.path("c.fifo"), SMALL.clusters_bytes())
    result = t.run(["c.fifo", "m.txt", "7", "7"], timeout=10)  # the run takes milliseconds
    feeder.join(RUN_TIMEOUT)
    t.expect_status(result, 0)
    t.expect_stdout(result, count(7, 0))
    t.expect_no_stderr(result)
    t.expect_files(SMALL, [7])


@fault("a pipe matrix over several batches: the first batch is right, the rest is reported")
def pipe_matrix_several_batches(t):
    data = Dataset(40, 50, lambda i: i % 10)
    data.lay_out(t.dir, matrix="m.src")
    result = run_in_bash(t, 'ulimit -n 20 && exec "$@" c.txt <(cat m.src) 0 9')
    t.expect_files(data, range(4))
    complete = all(t.file_is(f"{c}.txt", data.expected(c)) for c in range(10))
    if not complete:
        t.expect_status(result, 1)
        t.expect(b"/dev/fd/" in result.stderr, f"stderr names no matrix: {result.stderr!r}")


@fault("a FIFO matrix over several passes is opened once: no hang, the rest is reported")
def fifo_matrix_several_passes(t):
    data = Dataset(60, 50, lambda i: i % 30)
    data.lay_out(t.dir, matrix="m.src")
    os.mkfifo(t.path("m.fifo"))
    feeder = feed_fifo(t.path("m.fifo"), data.matrix_bytes())
    result = t.run(["c.txt", "m.fifo", "0", "29"], preexec_fn=limits(open_files=40), timeout=20)
    feeder.join(RUN_TIMEOUT)
    t.expect_status(result, 1)
    served = [c for c in range(30) if t.file_is(f"{c}.txt", data.expected(c))]
    t.expect(served == list(range(len(served))) and len(served) >= 10,
             f"the first pass served clusters {served}")
    t.expect(message("drained_stream", path="m.fifo", cluster=len(served)) in result.stderr,
             f"stderr says nothing of the FIFO: {result.stderr!r}")


@fault("a FIFO output whose reader already waits gets the whole file, every time")
def fifo_output_with_reader(t):
    data = Dataset(8, 200, lambda i: i % 2)
    data.lay_out(t.dir)
    os.mkfifo(t.path("0.txt"))
    for attempt in range(30):
        received = []
        def read_fifo():
            with open(t.path("0.txt"), "rb") as f:
                received.append(f.read())
        reader = threading.Thread(target=read_fifo, daemon=True)
        reader.start()
        time.sleep(0.01)  # the reader is waiting in its open
        result = t.run(["c.txt", "m.txt", "0", "1"], timeout=10)
        reader.join(10)
        if result.returncode != 0 or received != [data.expected(0)]:
            t.expect(False, f"run {attempt + 1}: status {result.returncode}, "
                            f"stderr {tail(result.stderr)!r}, the reader got "
                            f"{[len(r) for r in received]} byte(s)")
            if reader.is_alive():  # let the stuck reader go
                os.close(os.open(t.path("0.txt"), os.O_WRONLY | os.O_NONBLOCK))
            return
    t.expect_files(data, [1])


def big_dataset(variant=0):
    """A matrix of about 100 MiB whose selected cells are its last columns, so
    that every row is scanned to its end."""
    return Dataset(200, 125000, {196: 0, 197: 0, 198: 1, 199: 1}.get, variant)


def wait_until_open(process, path):
    """Waits until |process| holds |path| open; False when it ended first."""
    fds = f"/proc/{process.pid}/fd"
    path = os.path.realpath(path)  # as /proc shows it, links resolved
    while process.poll() is None:
        try:
            for fd in os.listdir(fds):
                if os.readlink(os.path.join(fds, fd)) == path:
                    return True
        except OSError:
            pass
        time.sleep(0.001)
    return False


def run_while(t, args, during, **options):
    """Runs the binary and calls |during| once it has the matrix open."""
    process = subprocess.Popen(t.command(args), cwd=t.dir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, **options)
    if wait_until_open(process, t.path("m.txt")):
        during()
    try:
        stdout, stderr = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError(f"hung: still running after {RUN_TIMEOUT} s")
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


@fault("the matrix shrinks while it is read: no crash, each file a clean prefix")
def matrix_truncated(t):
    data = big_dataset()
    data.lay_out(t.dir)
    half = os.path.getsize(t.path("m.txt")) // 2
    result = run_while(t, ["c.txt", "m.txt", "0", "1"],
                       lambda: os.truncate(t.path("m.txt"), half))
    t.expect(result.returncode in (0, 1), f"exit status {result.returncode}")
    t.expect_stdout(result, data.count_lines(0, 1))
    for c in (0, 1):
        lines = read(t.path(f"{c}.txt")).splitlines(keepends=True)
        wanted = data.expected(c).splitlines(keepends=True)
        t.expect(0 < len(lines) <= len(wanted) and lines[:-1] == wanted[:len(lines) - 1],
                 f"{c}.txt is not a prefix of its full contents")
        t.expect(lines and lines[-1].endswith(b"\t\n") and lines[-1].count(b"\t") == 3,
                 f"{c}.txt ends in {lines[-1:]!r}")


@fault("the matrix grows while it is read: each file the old rows, then a clean prefix of the new")
def matrix_grown(t):
    data = big_dataset()
    grown = Dataset(200, len(data.genes) * 5 // 4, {196: 0, 197: 0, 198: 1, 199: 1}.get)
    data.lay_out(t.dir)
    more = grown.matrix_bytes()[len(data.matrix_bytes()):]

    def append():
        with open(t.path("m.txt"), "ab") as matrix:
            matrix.write(more)

    result = run_while(t, ["c.txt", "m.txt", "0", "1"], append)
    t.expect(result.returncode in (0, 1), f"exit status {result.returncode}")
    t.expect_stdout(result, data.count_lines(0, 1))
    for c in (0, 1):
        lines = read(t.path(f"{c}.txt")).splitlines(keepends=True)
        old = data.expected(c).splitlines(keepends=True)
        wanted = grown.expected(c).splitlines(keepends=True)
        t.expect(len(old) <= len(lines) <= len(wanted) and lines[:-1] == wanted[:len(lines) - 1],
                 f"{c}.txt is not the old rows and a prefix of the new")
        t.expect(lines and lines[-1].endswith(b"\t\n") and lines[-1].count(b"\t") == 3,
                 f"{c}.txt ends in {lines[-1:]!r}")


@fault("the matrix is replaced while it is read: each pass reads one whole version")
def matrix_replaced(t):
    old, new = big_dataset(), Dataset(200, 200, {196: 0, 197: 0, 198: 1, 199: 1}.get, 1)
    old.lay_out(t.dir)
    write(t.path("m.new"), new.matrix_bytes())
    result = run_while(t, ["c.txt", "m.txt", "0", "7"],
                       lambda: os.replace(t.path("m.new"), t.path("m.txt")),
                       preexec_fn=limits(open_files=20))
    t.expect_status(result, 0)
    t.expect_stdout(result, old.count_lines(0, 7))
    versions = [[c for c in range(8) if t.file_is(f"{c}.txt", d.expected(c))] for d in (old, new)]
    t.expect(sorted(versions[0] + versions[1]) == list(range(8)),
             f"files from the old matrix {versions[0]}, the new {versions[1]}")


@fault("an endless line exhausts memory: reported, no crash")
def endless_line(t):
    if t.sanitized:
        raise Skip("a sanitizer build reserves more address space than the limit allows")
    SMALL.lay_out(t.dir)
    for args in (["c.txt", "/dev/zero", "0", "0"], ["/dev/zero", "m.txt", "0", "0"]):
        result = t.run(args, preexec_fn=limits(address_space=1 << 30))
        t.expect_status(result, 1)
        t.expect(b"out of memory" in result.stderr, f"stderr says nothing of it: {result.stderr!r}")


@fault("a Cell Ranger folder beyond memory: reported, no crash")
def sparse_beyond_memory(t):
    if t.sanitized:
        raise Skip("a sanitizer build reserves more address space than the limit allows")
    cells = 4000
    folder = os.path.join(t.dir, "f")
    os.mkdir(folder)
    write(os.path.join(t.dir, "c.txt"), b"".join(b"c%d 0\n" % c for c in range(cells)))
    write(os.path.join(folder, "barcodes.tsv"), b"".join(b"c%d\n" % c for c in range(cells)))
    write(os.path.join(folder, "features.tsv"), b"".join(b"g%d\n" % g for g in range(1000)))
    entries = b"".join(b"%d %d 1\n" % (g, c) for c in range(1, cells + 1) for g in range(1, 1001))
    write(os.path.join(folder, "matrix.mtx"), b"%%%%MatrixMarket matrix coordinate integer general\n"
          b"1000 %d %d\n" % (cells, cells * 1000) + entries)
    result = t.run(["c.txt", "f", "0", "0"], preexec_fn=limits(address_space=20 << 20))
    t.expect_status(result, 1)
    t.expect(b"out of memory" in result.stderr, f"stderr says nothing of it: {result.stderr!r}")


def run_fault(check, binary, prefix, sanitized):
    t = Case(binary, prefix, sanitized)
    try:
        check(t)
        return ("fail", "\n  ".join(t.problems)) if t.problems else ("pass", "")
    except Skip as why:
        return "skip", str(why)
    except AssertionError as error:
        return "fail", str(error)
    finally:
        t.clean_up()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--prefix", default="", help="runner put before the binary")
    parser.add_argument("--reads", default="", help="the compressed formats besides gzip the build reads")
    options = parser.parse_args()
    READS.update(filter(None, options.reads.split(",")))
    binary = os.path.abspath(options.binary)
    sanitized = sanitizer_build(binary)
    tally = Tally()
    for name, check in FAULTS:
        tally.add(name, *run_fault(check, binary, options.prefix.split(), sanitized))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
