#!/usr/bin/env python3
"""End-to-end tests of the output formats that users read back with other
tools: Matrix Market folders (--format mtx) and gzip-compressed text
(--gzip).

    run_output_format_tests.py --binary build/clustsplit [--hdf5] [--prefix wine] [--windows]

Each matrix of fixtures/pbmc_small (the dense text, the Cell Ranger folder
and, with --hdf5, a Cell Ranger .h5 and an AnnData file of real values) is
split with --format mtx and as plain text in another directory. Every
cluster folder must hold the cells, the genes and the values of that
cluster's text, as Python's gzip, scipy's mmread, Seurat's Read10X and R's
Matrix::readMM read them. A reader that is missing here is skipped with a
line saying so; CI installs them all. Then the faults of a folder (a value
that is no number, an input in the way) and --gzip: its members inflate to
the plain output, and clustsplit reads its own .gz output as a matrix.
"""

import argparse
import gzip
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from harness import Tally, count, created_not, message, python_with, text

HERE = os.path.dirname(os.path.abspath(__file__))
PBMC = os.path.join(HERE, "fixtures", "pbmc_small")
CLUSTERS = os.path.join(PBMC, "clusters.txt")
FIRST, LAST = "0", "3"  # cluster 3 has no cell

CELL_RANGER = os.path.join(PBMC, "filtered_feature_bc_matrix")
# (name, matrix, needs HDF5, the field the banner must give, the folder
# whose features.tsv.gz holds the matrix's own features: none for a matrix
# without them, whose features are the gene name twice)
MATRICES = (
    ("dense text", os.path.join(PBMC, "matrix.txt"), False, "integer", None),
    ("Cell Ranger folder", CELL_RANGER, False, "integer", CELL_RANGER),
    ("Cell Ranger 3 .h5", os.path.join(PBMC, "h5", "cellranger3.h5"), True, "integer",
     CELL_RANGER),
    ("AnnData of real values", os.path.join(PBMC, "h5", "layers.h5ad"), True, "real", None),
)

SCIPY_CHECK = r"""
import sys
import numpy as np
import scipy.io

def dense_text(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    cells = lines[0].split("\t")[1:-1]
    rows = [line.split("\t")[:-1] for line in lines[1:]]
    values = np.array([[float(v) for v in r[1:]] for r in rows]).reshape(len(rows), len(cells))
    return cells, [r[0] for r in rows], values

for folder, reference in zip(sys.argv[1::2], sys.argv[2::2]):
    cells, genes, values = dense_text(reference)
    m = scipy.io.mmread(folder + "/matrix.mtx.gz")
    got = m.toarray() if hasattr(m, "toarray") else np.asarray(m)
    if got.shape != values.shape or not np.array_equal(got, values):
        print("FAIL", folder, "mmread gives", got.shape, "not the text's", values.shape)
    else:
        print("ok", folder)
"""

R_CHECK = r"""
suppressMessages({library(Matrix); library(Seurat)})
args <- commandArgs(trailingOnly = TRUE)
for (k in seq(1, length(args), by = 2)) {
  folder <- args[k]; reference <- args[k + 1]
  outcome <- tryCatch({
    lines <- readLines(reference, encoding = "UTF-8")
    # strsplit drops the empty field after the last tab.
    cells <- strsplit(lines[1], "\t", fixed = TRUE)[[1]][-1]
    fields <- strsplit(lines[-1], "\t", fixed = TRUE)
    genes <- vapply(fields, `[`, "", 1)
    values <- matrix(as.numeric(unlist(lapply(fields, `[`, -1))), nrow = length(genes),
                     byrow = TRUE)
    mm <- readMM(file.path(folder, "matrix.mtx.gz"))
    problems <- character()
    if (!identical(dim(mm), dim(values)) || any(as.matrix(mm) != values)) {
      problems <- c(problems, "readMM differs")
    }
    if (length(cells) > 0) {
      x <- Read10X(folder)
      if (!identical(dim(x), dim(values)) || any(as.matrix(x) != values)) {
        problems <- c(problems, "Read10X's values differ")
      }
      if (!identical(colnames(x), cells)) problems <- c(problems, "Read10X's cells differ")
      if (!identical(rownames(x), make.unique(genes))) {
        problems <- c(problems, "Read10X's genes differ")
      }
    }
    if (length(problems) == 0) "ok" else paste("FAIL", paste(problems, collapse = "; "))
  }, error = function(e) paste("FAIL", conditionMessage(e)))
  cat(outcome, folder, "\n")
}
"""


def run(args, argv, cwd):
    return subprocess.run(args.prefix + [args.binary] + argv, cwd=cwd, capture_output=True)


def r_with_seurat():
    if shutil.which("Rscript") is None:
        return False
    probe = subprocess.run(["Rscript", "-e", "suppressMessages(library(Seurat))"],
                           capture_output=True)
    return probe.returncode == 0


def read_gzip_lines(path):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def dense_text(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    cells = lines[0].split("\t")[1:-1]
    return cells, [line.split("\t")[0] for line in lines[1:]]


def input_features(folder):
    """The feature lines of a Cell Ranger folder, or None."""
    return read_gzip_lines(os.path.join(folder, "features.tsv.gz")) if folder else None


def check_folder(folder, reference, field, features_in):
    """What is wrong with |folder| against the cluster's text |reference|, as
    Python itself reads it: the banner, the cells, the features."""
    cells, genes = dense_text(reference)
    matrix = read_gzip_lines(os.path.join(folder, "matrix.mtx.gz"))
    if not cells:
        field = "integer"  # no value that is not whole
    banner = f"%%MatrixMarket matrix coordinate {field} general"
    if matrix[0] != banner:
        return f"banner {matrix[0]!r}, not {banner!r}"
    size = next(line for line in matrix[1:] if not line.startswith("%"))
    entries = len(matrix) - matrix.index(size) - 1
    if size.split() != [str(len(genes)), str(len(cells)), str(entries)]:
        return f"size line {size!r} for {len(genes)} genes, {len(cells)} cells, {entries} entries"
    if read_gzip_lines(os.path.join(folder, "barcodes.tsv.gz")) != cells:
        return "barcodes.tsv.gz is not the cluster's cells"
    features = [line.split("\t") for line in read_gzip_lines(os.path.join(folder, "features.tsv.gz"))]
    if [f[1] for f in features] != genes or any(len(f) != 3 for f in features):
        return "features.tsv.gz does not name the cluster's genes as id, name, type"
    if features_in is None:
        if any(f != [g, g, "Gene Expression"] for f, g in zip(features, genes)):
            return "a dense matrix's features are not the gene name twice and Gene Expression"
    elif not all("\t".join(f) in features_in for f in features):
        return "features.tsv.gz does not keep the input's features"
    if any(name.endswith(".part") for name in os.listdir(folder)):
        return "temporary files left"
    return None


def split_both(args, matrix, work, options=()):
    """Splits |matrix| as folders and as text; returns the two directories
    and the runs."""
    mtx, txt = os.path.join(work, "mtx"), os.path.join(work, "txt")
    os.makedirs(mtx)
    os.makedirs(txt)
    argv = [CLUSTERS, matrix, FIRST, LAST]
    got = run(args, ["--format", "mtx", *options] + argv, mtx)
    plain = run(args, argv, txt)
    return mtx, txt, got, plain


def test_folders(args, tally, readers):
    for name, matrix, needs_hdf5, field, features_folder in MATRICES:
        if needs_hdf5 and not args.hdf5:
            tally.add(f"mtx: {name}", "skip", "a build without HDF5")
            continue
        with tempfile.TemporaryDirectory() as work:
            mtx, txt, got, plain = split_both(args, matrix, work)
            if got.returncode != 0 or got.stdout != plain.stdout or got.stderr != plain.stderr:
                tally.add(f"mtx: {name}", "fail",
                          f"status {got.returncode}, stdout {got.stdout!r}, stderr {got.stderr!r}")
                continue
            pairs = []
            problems = []
            for cluster in range(int(FIRST), int(LAST) + 1):
                folder = os.path.join(mtx, str(cluster))
                reference = os.path.join(txt, f"{cluster}.txt")
                problem = check_folder(folder, reference, field,
                                       input_features(features_folder))
                if problem:
                    problems.append(f"{cluster}/: {problem}")
                pairs += [folder, reference]
            tally.add(f"mtx: {name}: gzip, banner, cells, features", "fail" if problems else "pass",
                      "; ".join(problems))
            for reader, command in readers:
                if command is None:
                    tally.add(f"mtx: {name}: {reader}", "skip", f"{reader} is not installed here")
                    continue
                out = subprocess.run(command + pairs, capture_output=True, text=True)
                lines = out.stdout.splitlines()
                bad = [line for line in lines if not line.startswith("ok")]
                if out.returncode != 0 or bad or len(lines) != len(pairs) // 2:
                    tally.add(f"mtx: {name}: {reader}", "fail",
                              "\n  ".join(bad) or out.stderr[-500:])
                else:
                    tally.add(f"mtx: {name}: {reader}", "pass")


def test_gzip_changes_no_folder(args, tally):
    """--gzip with --format mtx writes the same folders."""
    with tempfile.TemporaryDirectory() as work:
        matrix = os.path.join(PBMC, "matrix.txt")
        mtx, _, got, _ = split_both(args, matrix, work)
        again = os.path.join(work, "gz")
        os.makedirs(again)
        gz = run(args, ["--format", "mtx", "--gzip", CLUSTERS, matrix, FIRST, LAST], again)
        same = gz.returncode == 0 and gz.stdout == got.stdout and all(
            open(os.path.join(mtx, "0", f), "rb").read() == open(os.path.join(again, "0", f),
                                                                  "rb").read()
            for f in ("matrix.mtx.gz", "barcodes.tsv.gz", "features.tsv.gz"))
        tally.add("mtx: --gzip changes nothing", "pass" if same else "fail")


def test_not_a_number(args, tally):
    """A value that is no number: status 1, the gene and cell named, the
    folder not left half-written; the other clusters' folders are whole."""
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "clusters.txt"), "w") as f:
            f.write("c1 1\nc2 1\nc3 2\n")
        for value in ("NA", ""):
            with open(os.path.join(work, "m.txt"), "w") as f:
                f.write("gene\tc1\tc2\tc3\nA\t1\t0\t2\nB\t0.0\t%s\t3\n" % value)
            for stale in ("1", "2"):
                shutil.rmtree(os.path.join(work, stale), ignore_errors=True)
            got = run(args, ["--format", "mtx", "clusters.txt", "m.txt", "1", "2"], work)
            fault = text("value_not_number", value=f'"{value}"', gene='"B"', cell='"c2"')
            expected_err = message("value_refused", name="1", fault=fault)
            whole = sorted(os.listdir(os.path.join(work, "2"))) == sorted(
                ["matrix.mtx.gz", "barcodes.tsv.gz", "features.tsv.gz"])
            ok = (got.returncode == 1 and expected_err in got.stderr and
                  not os.path.exists(os.path.join(work, "1")) and whole and
                  got.stdout == count(1, 2) + count(2, 1))
            tally.add(f"mtx: the value {value!r} is an error", "pass" if ok else "fail",
                      f"status {got.returncode}, stderr {got.stderr!r}, files {os.listdir(work)}")


def test_existing_folder(args, tally):
    """An existing folder is reused, its files replaced, others kept; an
    input in it is not overwritten."""
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "0"))
        for name in ("matrix.mtx.gz", "keep.txt"):
            with open(os.path.join(work, "0", name), "w") as f:
                f.write("last week's\n")
        got = run(args, ["--format", "mtx", CLUSTERS, os.path.join(PBMC, "matrix.txt"), "0", "0"],
                  work)
        lines = read_gzip_lines(os.path.join(work, "0", "matrix.mtx.gz"))
        ok = got.returncode == 0 and lines[0].startswith("%%MatrixMarket") and os.path.exists(
            os.path.join(work, "0", "keep.txt"))
        tally.add("mtx: an existing folder is reused", "pass" if ok else "fail", repr(got.stderr))

        # The Cell Ranger folder split into its own place.
        folder = os.path.join(work, "1")
        shutil.copytree(os.path.join(PBMC, "filtered_feature_bc_matrix"), folder)
        before = open(os.path.join(folder, "matrix.mtx.gz"), "rb").read()
        got = run(args, ["--format", "mtx", CLUSTERS, "1", "1", "1"], work)
        refused = created_not("1/matrix.mtx.gz", text("would_overwrite_input"))
        after = open(os.path.join(folder, "matrix.mtx.gz"), "rb").read()
        ok = after == before and refused in got.stdout
        tally.add("mtx: an input in the folder is not overwritten", "pass" if ok else "fail",
                  f"status {got.returncode}, stdout {got.stdout!r}, stderr {got.stderr!r}")


def gzip_members(data):
    """The members of a bgzip-like file: each with its BC extra field giving
    its size; None when one does not."""
    members, at = [], 0
    while at < len(data):
        if data[at:at + 4] != b"\x1f\x8b\x08\x04" or data[at + 12:at + 16] != b"BC\x02\x00":
            return None
        size = struct.unpack_from("<H", data, at + 16)[0] + 1
        members.append(data[at:at + size])
        at += size
    return members


def test_gzip(args, tally, scipy_python):
    matrices = [("dense text", os.path.join(PBMC, "matrix.txt")),
                ("Cell Ranger folder", os.path.join(PBMC, "filtered_feature_bc_matrix"))]
    for name, matrix in matrices:
        for options, suffix in (([], ".txt"), (["--format", "tsv"], ".tsv")):
            with tempfile.TemporaryDirectory() as work:
                plain_dir, gz_dir = os.path.join(work, "plain"), os.path.join(work, "gz")
                os.makedirs(plain_dir)
                os.makedirs(gz_dir)
                argv = options + [CLUSTERS, matrix, FIRST, LAST]
                plain = run(args, argv, plain_dir)
                gz = run(args, ["--gzip"] + argv, gz_dir)
                problems = []
                if gz.returncode != 0 or gz.stdout != plain.stdout:
                    problems.append(f"status {gz.returncode}, stdout {gz.stdout!r}")
                for cluster in range(int(FIRST), int(LAST) + 1):
                    want = open(os.path.join(plain_dir, f"{cluster}{suffix}"), "rb").read()
                    path = os.path.join(gz_dir, f"{cluster}{suffix}.gz")
                    data = open(path, "rb").read()
                    if gzip.decompress(data) != want:
                        problems.append(f"{cluster}: Python's gzip reads other bytes")
                    if shutil.which("gzip") and subprocess.run(
                            ["gzip", "-dc", path], capture_output=True).stdout != want:
                        problems.append(f"{cluster}: gzip -dc reads other bytes")
                    members = gzip_members(data)
                    if members is None or members[-1] != members[-1][:18] + bytes(
                            [3, 0]) + bytes(8) or any(
                                len(gzip.decompress(m)) > 0xff00 for m in members):
                        problems.append(f"{cluster}: not members of at most 64 KiB as bgzip's")
                tally.add(f"gzip: {name} {suffix}", "fail" if problems else "pass",
                          "; ".join(problems))

    # The table of sums, as the plain one.
    with tempfile.TemporaryDirectory() as work:
        argv = ["--sum", CLUSTERS, os.path.join(PBMC, "matrix.txt"), FIRST, LAST]
        plain = run(args, argv + ["-o", "plain"], work)
        gz = run(args, argv + ["--gzip", "-o", "gz"], work)
        table = open(os.path.join(work, "plain", "pseudobulk.tsv"), "rb").read()
        packed = os.path.join(work, "gz", "pseudobulk.tsv.gz")
        ok = (gz.returncode == plain.returncode == 0 and gz.stdout == plain.stdout and
              os.path.exists(packed) and gzip.decompress(open(packed, "rb").read()) == table)
        tally.add("gzip: the table of sums", "pass" if ok else "fail", repr(gz.stderr))

    # clustsplit reads its own compressed output.
    with tempfile.TemporaryDirectory() as work:
        run(args, ["--gzip", CLUSTERS, os.path.join(PBMC, "matrix.txt"), "0", "0"], work)
        first = open(os.path.join(work, "0.txt.gz"), "rb").read()
        again = os.path.join(work, "again")
        os.makedirs(again)
        got = run(args, [CLUSTERS, os.path.join(work, "0.txt.gz"), "0", "0"], again)
        ok = got.returncode == 0 and open(os.path.join(again, "0.txt"),
                                          "rb").read() == gzip.decompress(first)
        tally.add("gzip: clustsplit reads its own output", "pass" if ok else "fail",
                  repr(got.stderr))


def folder_files(folder):
    """{path under |folder|: bytes} of its files."""
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def test_threads_write_the_same_bytes(args, tally):
    """--format mtx and --gzip write the same bytes on one thread as on
    several, from every kind of matrix."""
    for name, matrix, needs_hdf5, _, _ in MATRICES:
        if needs_hdf5 and not args.hdf5:
            continue
        for options in (["--format", "mtx"], ["--gzip"]):
            label = f"{' '.join(options)}: {name}: --threads 1, 4 and 16 write the same bytes"
            with tempfile.TemporaryDirectory() as work:
                trees = []
                for threads in ("1", "4", "16"):
                    out = os.path.join(work, threads)
                    got = run(args, [*options, "--threads", threads, "--all", "-o", out,
                                     CLUSTERS, matrix], work)
                    trees.append((got.returncode, got.stdout, folder_files(out)))
                same = trees[0][0] == 0 and trees[0][2] and all(t == trees[0] for t in trees)
                differ = [k for k in trees[0][2] if any(t[2].get(k) != trees[0][2][k]
                                                        for t in trees)]
                tally.add(label, "pass" if same else "fail",
                          f"statuses {[t[0] for t in trees]}, files differing {differ}")


def folder_of_entries(source, folder, entries):
    """A copy of the Cell Ranger folder |source| at |folder| whose matrix
    holds |entries|, lines "row column value", in that order."""
    shutil.copytree(source, folder)
    lines = read_gzip_lines(os.path.join(source, "matrix.mtx.gz"))
    with gzip.open(os.path.join(folder, "matrix.mtx.gz"), "wt") as f:
        f.write("\n".join(lines[:2] + entries) + "\n")


def entry_lines(folder):
    """The size line and the entries of |folder|'s matrix."""
    lines = read_gzip_lines(os.path.join(folder, "matrix.mtx.gz"))
    at = next(k for k in range(1, len(lines)) if not lines[k].startswith("%"))
    return lines[at], lines[at + 1:]


def test_streamed_folders(args, tally):
    """A folder in the order of cells goes straight to the outputs, which
    then hold their entries in the order of their cells, and the same
    matrices, cells and features as a folder in another order gives, which
    is kept first. A folder that leaves the order of cells late, or has a
    malformed line there, is split as it would be without that start: the
    same files, bytes and messages (for a matrix that cannot be read, as
    for the TSV split, which never starts so: an empty folder a cluster)."""
    entries = read_gzip_lines(os.path.join(CELL_RANGER, "matrix.mtx.gz"))[2:]
    swapped = entries[:-2] + entries[-1:] + entries[-2:-1]
    damaged = entries[:-2] + ["1 x 2"] + entries[-1:]
    with tempfile.TemporaryDirectory() as work:
        folders = {}
        for name, lines in (("by_cell", entries), ("reversed", entries[::-1]),
                            ("swapped", swapped), ("damaged", damaged)):
            folders[name] = os.path.join(work, name)
            folder_of_entries(CELL_RANGER, folders[name], lines)

        def split(name, *options):
            out = os.path.join(work, "out", name + "".join(options))
            os.makedirs(out)
            got = run(args, [*options, CLUSTERS, folders[name], FIRST, LAST], out)
            return got, out

        streamed, by_cell = split("by_cell", "--format", "mtx")
        kept, reversed_ = split("reversed", "--format", "mtx")
        problems = []
        if (streamed.returncode, streamed.stdout, streamed.stderr) != (
                kept.returncode, kept.stdout, kept.stderr) or streamed.returncode != 0:
            problems.append(f"runs differ: {streamed!r} {kept!r}")
        for cluster in range(int(FIRST), int(LAST) + 1):
            one, other = (os.path.join(d, str(cluster)) for d in (by_cell, reversed_))
            for name in ("barcodes.tsv.gz", "features.tsv.gz"):
                if read_gzip_lines(os.path.join(one, name)) != read_gzip_lines(
                        os.path.join(other, name)):
                    problems.append(f"{cluster}/{name} differs")
            size, lines = entry_lines(one)
            places = [tuple(int(n) for n in line.split()[1::-1]) for line in lines]
            if (size, sorted(lines)) != (entry_lines(other)[0], sorted(entry_lines(other)[1])):
                problems.append(f"{cluster}/matrix.mtx.gz holds other entries")
            if places != sorted(places):
                problems.append(f"{cluster}/matrix.mtx.gz is not in the order of its cells")
        tally.add("mtx: a folder by cell goes straight to the folders, as a kept one would",
                  "fail" if problems else "pass", "; ".join(problems))

        for name, label in (("swapped", "leaves the order of cells at its end"),
                            ("damaged", "has a malformed line near its end")):
            for memory in ((), ("--memory", "1")):
                got, out = split(name, "--format", "mtx", *memory)
                # The same matrix reversed starts no stream; as TSV, neither.
                reference = split(name, "--format", "tsv", *memory)[0]
                files = folder_files(out)
                if name == "swapped":
                    ok = (got.returncode == 0 and got.stdout == kept.stdout and
                          files == folder_files(reversed_))
                else:
                    ok = ((got.returncode, got.stdout, got.stderr) == (
                        reference.returncode, reference.stdout, reference.stderr) and
                        got.returncode == 1 and files == {} and
                        sorted(os.listdir(out)) == ["0", "1", "2", "3"])
                tally.add(f"mtx: a folder that {label}{' under --memory 1' if memory else ''}",
                          "pass" if ok else "fail",
                          f"status {got.returncode}, stderr {got.stderr!r}, files {sorted(files)}, "
                          f"{os.listdir(out)}")


# Slows every read of a file named matrix.mtx, so that a load lasts long
# enough for the progress line to be drawn.
SLOW_READ_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

ssize_t read(int fd, void* to, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 11) {
    target[n] = 0;
    if (strcmp(target + n - 11, "/matrix.mtx") == 0) usleep(200000);
  }
  return real(fd, to, size);
}
"""


def test_progress_of_a_second_load(args, tally):
    """A folder that leaves the order of cells at its end is loaded twice;
    the progress line on a terminal says how much of the matrix each load
    has read, never more than the whole of it."""
    name = "mtx: the progress of a folder loaded again counts that load alone"
    if args.prefix or args.windows:
        tally.add(name, "skip", "the slow reads are preloaded into a Linux binary")
        return
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "shim.c"), "w") as f:
            f.write(SLOW_READ_SHIM)
        try:
            subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-o",
                            os.path.join(work, "shim.so"), os.path.join(work, "shim.c"), "-ldl"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            tally.add(name, "skip", f"no C compiler to build the slow reads with: {error}")
            return
        cells, genes = 3000, 300
        folder = os.path.join(work, "f")
        os.mkdir(folder)
        with open(os.path.join(folder, "barcodes.tsv"), "w") as f:
            f.write("".join(f"c{i}\n" for i in range(cells)))
        with open(os.path.join(folder, "features.tsv"), "w") as f:
            f.write("".join(f"id{g}\tG{g}\n" for g in range(genes)))
        with open(os.path.join(work, "c.txt"), "w") as f:
            f.write("".join(f"c{i} {i % 2}\n" for i in range(cells)))
        entries = [f"{g + 1} {i + 1} {1 + (g + i) % 7}\n"
                   for i in range(cells) for g in range(genes) if (g * 7 + i) % 2 == 0]
        entries[-2:] = entries[-1:-3:-1]
        with open(os.path.join(folder, "matrix.mtx"), "w") as f:
            f.write(f"%%MatrixMarket matrix coordinate integer general\n"
                    f"{genes} {cells} {len(entries)}\n" + "".join(entries))
        out = os.path.join(work, "out")
        os.mkdir(out)
        leader, follower = pty.openpty()
        proc = subprocess.Popen([args.binary, "--format", "mtx", "c.txt", "f", "0", "1", "-o", out],
                                cwd=work, stdout=subprocess.PIPE, stderr=follower,
                                stdin=subprocess.DEVNULL,
                                env={**os.environ, "LD_PRELOAD": os.path.join(work, "shim.so")})
        os.close(follower)
        stdout = proc.stdout.read()
        proc.wait(timeout=120)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        if b"runtime does not come first" in shown:
            tally.add(name, "skip", "a sanitized binary takes no preloaded reads")
            return
        drawn = [line for line in shown.split(b"\r") if line.startswith(b"clustsplit: loading")]
        shares = [int(share) for line in drawn for share in re.findall(rb"\((\d+)%\)", line)]
        ok = (proc.returncode == 0 and stdout == count(0, cells // 2) + count(1, cells // 2) and
              shares and max(shares) <= 100)
        tally.add(name, "pass" if ok else "fail",
                  f"status {proc.returncode}, stdout {stdout!r}, lines drawn {drawn!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--hdf5", action="store_true")
    parser.add_argument("--prefix", default="")
    parser.add_argument("--windows", action="store_true")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.prefix = args.prefix.split() if args.prefix else []

    tally = Tally()
    scipy_python = python_with(["scipy.io"])
    readers = [
        ("scipy's mmread", [scipy_python, "-c", SCIPY_CHECK] if scipy_python else None),
        ("Seurat's Read10X and Matrix::readMM",
         ["Rscript", "-e", R_CHECK] if r_with_seurat() else None),
    ]
    for reader, command in readers:
        if command is None:
            print(f"note: {reader} is not installed; its read-back checks are skipped")
    test_folders(args, tally, readers)
    test_gzip_changes_no_folder(args, tally)
    test_not_a_number(args, tally)
    test_existing_folder(args, tally)
    test_gzip(args, tally, scipy_python)
    test_threads_write_the_same_bytes(args, tally)
    test_streamed_folders(args, tally)
    test_progress_of_a_second_load(args, tally)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
