#!/usr/bin/env python3
"""End-to-end tests of the clustsplit binary.

Each case lays out files in a fresh temporary directory, runs the binary there
and checks standard output byte for byte, the exit status, what standard error
must say, and every file left in the directory afterwards.

    run_cli_tests.py --binary build/clustsplit [--prefix wine] [--windows] [--reads xz,zstd,bzip2]
    run_cli_tests.py --binary build/clustsplit --address-limit

--prefix is put before the binary (a runner such as wine); --windows marks a
Windows build, whose reason texts come from Windows and which has no POSIX
permissions. Cases that lay out symbolic links or use /dev/full or /proc need
a POSIX machine: a Windows build runs them there under Wine, so with --windows
their reason texts are Wine's. --reads names the compressed formats besides
gzip that the build reads (the build's CMake knows); the others must be
refused.

--address-limit runs every case under an address-space limit (ulimit -v, as
batch schedulers set it) of three times the most address space the case
takes on one CPU, and at least 256 MiB, with all the CPUs this process may
use: threads must not reserve memory far beyond what they use. Linux only.
"""

import argparse
import bz2
import gzip
import io
import lzma
import os
import re
import resource
import shutil
import subprocess
import struct
import sys
import tempfile
import zipfile
import zlib

from harness import (MESSAGES, Tally, count, created_not, message, opened_not, peak_address_space,
                     sanitizer_build, text, unprivileged_prefix)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as _cmake:
    VERSION = re.search(r"project\(clustsplit VERSION ([0-9.]+)", _cmake.read()).group(1)

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

CLUSTERS = b"x\nAAAC-1 0\nAAAG-1 1\nAAAT-1 0\nCCCA-1 2\nCCCG-1 1\n"
MATRIX = (
    b"AAAC-1\tAAAG-1\tAAAT-1\tCCCA-1\tCCCG-1\n"
    b"Xkr4\t0\t1\t2\t3\t4\n"
    b"MT-CO1\t9\t9\t9\t9\t9\n"
    b"Sox17\t5\t0\t0.5\t7\t1e3\n"
)
OUT0 = b"gene\tAAAC-1\tAAAT-1\t\nXkr4\t0\t2\t\nSox17\t5\t0.5\t\n"
OUT1 = b"gene\tAAAG-1\tCCCG-1\t\nXkr4\t1\t4\t\nSox17\t0\t1e3\t\n"
OUT2 = b"gene\tCCCA-1\t\nXkr4\t3\t\nSox17\t7\t\n"
INPUTS = {"c.txt": CLUSTERS, "m.txt": MATRIX}


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def zstd_frame(data):
    """A zstd frame holding |data| (under 256 bytes) in one raw block: a
    frame of stored bytes, as zstd writes incompressible ones."""
    assert len(data) < 256
    block_header = (1 | len(data) << 3).to_bytes(3, "little")  # last, raw
    return b"\x28\xb5\x2f\xfd\x20" + bytes([len(data)]) + block_header + data


# What compresses the formats besides gzip that a build may read, by their
# names in --reads, and the file suffix each is written with.
COMPRESSORS = {"xz": (lzma.compress, "xz"), "zstd": (zstd_frame, "zst"),
               "bzip2": (bz2.compress, "bz2")}


def fixture_files(folder, under):
    """The files of fixtures/|folder|, laid out under |under| (name -> bytes or DIR)."""
    files = {under: DIR}
    root = os.path.join(FIXTURES, folder)
    for dirpath, dirnames, filenames in os.walk(root):
        relative = os.path.relpath(dirpath, root)
        for name in sorted(dirnames):
            files[os.path.normpath(os.path.join(under, relative, name))] = DIR
        for name in sorted(filenames):
            with open(os.path.join(dirpath, name), "rb") as f:
                files[os.path.normpath(os.path.join(under, relative, name))] = f.read()
    return {name.replace(os.sep, "/"): content for name, content in files.items()}


def split_dense(clusters, matrix, cluster):
    """What clustsplit writes for |cluster| from a dense |matrix|, plainly."""
    table = {}
    for line in clusters.split(b"\n"):
        line = line.strip(b"\r\n")
        if b" " in line:
            name, number = line.split(b" ")[:2]
            table[name] = int(number)
    lines = [line.strip(b"\r\n") for line in matrix.split(b"\n")]
    header = lines[0].split(b"\t")
    chosen = [j for j, name in enumerate(header) if table.get(name) == cluster]
    out = b"gene\t" + b"".join(header[j] + b"\t" for j in chosen) + b"\n"
    for line in lines[1:]:
        fields = line.split(b"\t")
        if line and not fields[0].startswith(b"MT-"):
            out += fields[0] + b"\t" + b"".join(fields[j + 1] + b"\t" for j in chosen) + b"\n"
    return out


# A small sparse matrix: four cells, three genes (one of them MT-).
SPARSE_CLUSTERS = b"A-1 0\nB-1 1\nC-1 0\nD-1 1\nE-1 0\n"
SPARSE_BARCODES = b"A-1\nB-1\nC-1\nD-1\n"
SPARSE_FEATURES = b"g1\tXkr4\tGene Expression\ng2\tMT-CO1\tGene Expression\ng3\tSox17\tGene Expression\n"
SPARSE_GENES = [b"Xkr4", b"MT-CO1", b"Sox17"]


def mtx(kind, size, entries):
    """A Matrix Market file: banner, a comment, the size line (line 3), entries."""
    body = "".join(entry + "\n" for entry in entries)
    return f"%%MatrixMarket matrix coordinate {kind} general\n% made by hand\n{size}\n{body}".encode()


def dense_of(entries, pattern=False):
    """The dense matrix a list of "row column value" entries of SPARSE_* stands for."""
    values = {}
    for entry in entries:
        parts = entry.split()
        values[(int(parts[0]), int(parts[1]))] = b"1" if pattern else parts[2].encode()
    rows = [b"\t".join(SPARSE_BARCODES.split())]
    for row, gene in enumerate(SPARSE_GENES, 1):
        rows.append(b"\t".join([gene] + [values.get((row, col), b"0") for col in range(1, 5)]))
    return b"\n".join(rows) + b"\n"


def sparse_folder(matrix, folder="d"):
    return {"c.txt": SPARSE_CLUSTERS, folder: DIR, f"{folder}/matrix.mtx": matrix,
            f"{folder}/barcodes.tsv": SPARSE_BARCODES, f"{folder}/features.tsv": SPARSE_FEATURES}


def sparse_outputs(matrix, first, last):
    return {f"{k}.txt": split_dense(SPARSE_CLUSTERS, matrix, k) for k in range(first, last + 1)}


DIR = object()  # a directory in a file layout


def no_cell_named(matrix, cell, clusters, first_of_clusters, commas=False, quoted=""):
    """The warning for a matrix whose cells the cluster file does not name;
    |first_of_clusters| None when the cluster file names no cell; |quoted|
    the files whose names are all quoted: "matrix", "clusters" or "both"."""
    if first_of_clusters is None:
        rest = MESSAGES["no_cell_named_no_cells"].format(clusters=clusters)
    else:
        rest = MESSAGES["no_cell_named_first_of_clusters"].format(clusters=clusters,
                                                                  cell=first_of_clusters)
    if commas:
        rest += MESSAGES["no_cell_named_commas_hint"]
    if quoted:
        both = MESSAGES["no_cell_named_quoted_both"].format(matrix=matrix, clusters=clusters)
        files = {"matrix": matrix, "clusters": clusters, "both": both}[quoted]
        rest += MESSAGES["no_cell_named_quoted_hint"].format(files=files)
    return text("no_cell_named", matrix=matrix, clusters=clusters, cell=cell, rest=rest)


def skipped_lines(path, count=1, line=1, hint=""):
    """The warning for the cluster file's lines without a space (CLUSTERS
    starts with one, R's "x" header)."""
    return text("skipped_lines", path=path, count=count, line=line, hint=hint)


def separator_hint(line, field, separator):
    """The hint for skipped lines that hold a tab or a comma: the first such
    |line|, its text as shown, "tab" or "comma"."""
    return MESSAGES["skipped_lines_separator_hint"].format(
        line=line, field=field, separator=MESSAGES[f"separator_{separator}"])


def case(name, args, stdout=b"", status=0, files=None, after=None, stderr=(), **flags):
    """A case: |files| laid out before the run (name -> bytes, DIR,
    ("link", target) or ("hardlink", an earlier name)), |after| the whole
    directory afterwards (by default |files| unchanged), |stderr| texts
    standard error must contain (when empty, standard error must be empty).
    |stdout| is the exact bytes, or ("matches", a regular expression).
    Flags: stderr_once, texts standard error must hold exactly once;
    prepare, arguments of an unchecked run before the checked one; within, a
    directory of |files| where the checked run happens and which |after|
    describes."""
    files = dict(INPUTS if files is None else files)
    return dict(name=name, args=args, stdout=stdout, status=status, files=files,
                after=after, stderr=stderr, **flags)


def cases(windows, reads):
    def system_text(posix, wine):
        return wine if windows else posix

    inputs = dict(INPUTS)
    skipped_x = skipped_lines("c.txt")
    yield case("splits a range", ["c.txt", "m.txt", "0", "2"],
               count(0, 2) + count(1, 2) + count(2, 1),
               after={**inputs, "0.txt": OUT0, "1.txt": OUT1, "2.txt": OUT2},
               stderr=[skipped_x])
    for args in ([], ["c.txt"], ["c.txt", "m.txt", "0"]):
        yield case(f"{len(args)} arguments are too few", args, message("lack_of_arguments"), 2,
                   stderr=[text("usage")])
    yield case("arguments after the fourth are ignored", ["c.txt", "m.txt", "2", "2", "x", "y"],
               count(2, 1), after={**inputs, "2.txt": OUT2}, stderr=[skipped_x])
    yield case("first above last creates nothing, with a warning", ["c.txt", "m.txt", "3", "2"],
               stderr=[skipped_x, text("first_above_last", first=3, last=2)])
    yield case("a negative range", ["c.txt", "m.txt", "-1", "0"], count(-1, 0) + count(0, 2),
               after={**inputs, "-1.txt": b"gene\t\nXkr4\t\nSox17\t\n", "0.txt": OUT0},
               stderr=[skipped_x])
    for first, last, warning in (
            ["abc", "", text("range_both_not_whole", first='"abc"', last='""')],
            ["3.5", "-0", text("range_one_not_whole", which="FIRST", value='"3.5"')],
            ["0", "x", text("range_one_not_whole", which="LAST", value='"x"')],
            ["+0", "000", None]):
        yield case(f"range {first!r}..{last!r} counts as 0", ["c.txt", "m.txt", first, last],
                   count(0, 2), after={**inputs, "0.txt": OUT0},
                   stderr=[skipped_x] + ([warning] if warning else []),
                   stderr_once=[warning] if warning else [])
    yield case("+2 and 002 name 2.txt", ["c.txt", "m.txt", "+2", "002"], count(2, 1),
               after={**inputs, "2.txt": OUT2}, stderr=[skipped_x])
    yield case("an existing output is replaced", ["c.txt", "m.txt", "2", "2"], count(2, 1),
               files={**inputs, "2.txt": b"old contents that are longer\n" * 10},
               after={**inputs, "2.txt": OUT2}, stderr=[skipped_x])
    no_such_file = text("cannot_open", path="nope.txt",
                        reason=system_text("no such file or directory", "file not found."))
    yield case("missing cluster file: the count line continues the message",
               ["nope.txt", "m.txt", "0", "1"], opened_not("nope.txt") + count(0, 0) + count(1, 0),
               1, after={**inputs, "0.txt": b"gene\t\nXkr4\t\nSox17\t\n",
                         "1.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr=[no_such_file], stderr_once=[no_such_file])
    yield case("missing matrix: one message per cluster on one line, the reason once",
               ["c.txt", "nope.txt", "4", "6"], opened_not("nope.txt") * 3, 1,
               after={**inputs, "4.txt": b"", "5.txt": b"", "6.txt": b""},
               stderr=[skipped_x, no_such_file], stderr_once=[no_such_file])
    yield case("a directory named like the output", ["c.txt", "m.txt", "1", "2"],
               created_not("1.txt", "is a directory") + count(1, 2) + count(2, 1), 1,
               files={**inputs, "1.txt": DIR}, after={**inputs, "1.txt": DIR, "2.txt": OUT2},
               stderr=[skipped_x])
    yield case("creation message comes before the open message",
               ["c.txt", "nope.txt", "1", "2"],
               created_not("1.txt", "is a directory") + opened_not("nope.txt") * 2, 1,
               files={**inputs, "1.txt": DIR}, after={**inputs, "1.txt": DIR, "2.txt": b""},
               stderr=[skipped_x])
    # Last week's outputs are kept when no matrix can replace them; a file
    # that is not there is still created empty.
    last_week = {"0.txt": b"last week's 0\n", "1.txt": OUT1}
    refused = (("a matrix in xz", "m.xz", {"m.xz": lzma.compress(MATRIX)},
                text("compressed_refused", path="m.xz", format="xz", command="xz -d"))
               if "xz" not in reads else
               ("a matrix in zip", "m.zip", {"m.zip": zipped("m.txt", MATRIX)},
                text("zip_refused", path="m.zip")))
    for what, matrix, layout, said in (
            ("a missing matrix", "nope.txt", {}, no_such_file),
            refused,
            ("a folder without a Cell Ranger matrix", "d", {"d": DIR, "d/barcodes.tsv": b"A\n"},
             text("folder_without_matrix", path="d", missing="no d/matrix.mtx.gz")[:-1])):
        yield case(f"{what}: existing outputs keep what they hold", ["c.txt", matrix, "0", "2"],
                   opened_not(matrix) * 3, 1, files={**inputs, **layout, **last_week},
                   after={**inputs, **layout, **last_week, "2.txt": b""},
                   stderr=[skipped_x, said], stderr_once=[said])
    yield case("an unwritable directory and a missing matrix: the creation message first",
               ["../c.txt", "../nope.txt", "0", "1"],
               b"".join(created_not(f"{k}.txt", "permission denied") + opened_not("../nope.txt")
                        for k in range(2)), 1,
               files={}, cwd_readonly=True, stderr=[skipped_lines("../c.txt")], posix_only=True)
    yield case("the matrix is an output name: it is kept", ["c.txt", "1.txt", "0", "2"],
               count(0, 2) + created_not("1.txt", "would overwrite an input file") + count(1, 2)
               + count(2, 1), 1, files={"c.txt": CLUSTERS, "1.txt": MATRIX},
               after={"c.txt": CLUSTERS, "1.txt": MATRIX, "0.txt": OUT0, "2.txt": OUT2},
               stderr=[skipped_x])
    yield case("the cluster file is an output name: it is kept", ["2.txt", "m.txt", "2", "2"],
               created_not("2.txt", "would overwrite an input file") + count(2, 1), 1,
               files={"2.txt": CLUSTERS, "m.txt": MATRIX}, stderr=["2.txt: skipped 1 line"])
    yield case("a link to the matrix is not emptied", ["c.txt", "m.txt", "2", "3"],
               created_not("2.txt", "would overwrite an input file") + count(2, 1) + count(3, 0),
               1, files={**inputs, "2.txt": ("link", "m.txt")},
               after={**inputs, "2.txt": ("link", "m.txt"), "3.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr=[skipped_x], posix_host=True)
    yield case("a hard link to the cluster file is not emptied", ["c.txt", "m.txt", "1", "1"],
               created_not("1.txt", "would overwrite an input file") + count(1, 2), 1,
               files={**inputs, "1.txt": ("hardlink", "c.txt")},
               after={**inputs, "1.txt": CLUSTERS}, stderr=[skipped_x])
    yield case("an output linked to an earlier one of its pass ends up as the later cluster",
               ["c.txt", "m.txt", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1),
               files={**inputs, "2.txt": ("link", "0.txt")},
               after={**inputs, "0.txt": OUT2, "1.txt": OUT1, "2.txt": ("link", "0.txt")},
               stderr=[skipped_x], posix_host=True)
    yield case("an output hard-linked to an earlier one of its pass holds the later cluster",
               ["c.txt", "m.txt", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1),
               files={**inputs, "0.txt": b"old", "2.txt": ("hardlink", "0.txt")},
               after={**inputs, "0.txt": OUT2, "1.txt": OUT1, "2.txt": OUT2},
               stderr=[skipped_x])
    yield case("/dev/null as the matrix over two passes: nothing was lost, status 0",
               ["c.txt", "/dev/null", "0", "1024"], files_unchecked=True,
               stderr=[skipped_x], posix_only=True)
    big = b"big 0\n"
    empty_out = b"gene\t\nXkr4\t\nSox17\t\n"
    yield case("the range may end at the largest cluster number",
               ["c.txt", "m.txt", str(INT64_MAX - 1), str(INT64_MAX)],
               count(INT64_MAX - 1, 0) + count(INT64_MAX, 0),
               after={**inputs, f"{INT64_MAX - 1}.txt": empty_out, f"{INT64_MAX}.txt": empty_out},
               stderr=[skipped_x])
    yield case("numbers beyond the range give its limits",
               ["c.txt", "m.txt", "-99999999999999999999", "-9223372036854775807"],
               count(INT64_MIN, 0) + count(INT64_MIN + 1, 0),
               after={**inputs, f"{INT64_MIN}.txt": empty_out, f"{INT64_MIN + 1}.txt": empty_out},
               stderr=[skipped_x])
    yield case("an input that is a directory cannot be opened", ["d", "m.txt", "0", "0"],
               opened_not("d") + count(0, 0), 1, files={**inputs, "d": DIR},
               after={**inputs, "d": DIR, "0.txt": empty_out},
               stderr=[text("cannot_open", path="d", reason="is a directory")])
    yield case("a matrix directory without a Cell Ranger matrix cannot be opened", ["c.txt", "d", "0", "0"],
               opened_not("d"), 1, files={**inputs, "d": DIR},
               after={**inputs, "d": DIR, "0.txt": b""},
               stderr=[skipped_x, text("folder_without_matrix", path="d", missing="no ")[:-1]])
    short = b"A\tB\tC\nG1\t1\t2\t3\nG2\t1\nMT-3\t1\nG4\n"
    yield case("short rows are padded and reported once", ["s.txt", "short.txt", "0", "1"],
               count(0, 1) + count(1, 2), 1,
               files={"s.txt": b"A 1\nB 0\nC 1\n", "short.txt": short},
               after={"s.txt": b"A 1\nB 0\nC 1\n", "short.txt": short,
                      "0.txt": b"gene\tB\t\nG1\t2\t\nG2\t\t\nG4\t\t\n",
                      "1.txt": b"gene\tA\tC\t\nG1\t1\t3\t\nG2\t1\t\t\nG4\t\t\t\n"},
               stderr=[text("short_rows", path="short.txt", count=2, line=3)])
    crlf_clusters = b"a 5\r\nb 5\r\n\r\nc 6\r\n"
    crlf_matrix = b"\xef\xbb\xbfa\tb\tc\r\nG\t1\t2\t3\r\n\r\nH\t4\t5\t6"
    yield case("CR LF inputs without a final line end, the matrix with a byte-order mark",
               ["c2.txt", "m2.txt", "5", "5"],
               count(5, 2), files={"c2.txt": crlf_clusters, "m2.txt": crlf_matrix},
               after={"c2.txt": crlf_clusters, "m2.txt": crlf_matrix,
                      "5.txt": b"gene\ta\tb\t\nG\t1\t2\t\nH\t4\t5\t\n"})
    cr_only = {"c.txt": CLUSTERS.replace(b"\n", b"\r"),
               "m.txt": MATRIX.replace(b"\n", b"\r").replace(b"Sox17\t5\t0", b"Sox17\t5")}
    yield case("CR alone ends the lines of both files (tr '\\n' '\\r'), line numbers as written",
               ["c.txt", "m.txt", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1), 1,
               files=cr_only,
               after={**cr_only, "0.txt": b"gene\tAAAC-1\tAAAT-1\t\nXkr4\t0\t2\t\nSox17\t5\t7\t\n",
                      "1.txt": b"gene\tAAAG-1\tCCCG-1\t\nXkr4\t1\t4\t\nSox17\t0.5\t\t\n",
                      "2.txt": b"gene\tCCCA-1\t\nXkr4\t3\t\nSox17\t1e3\t\n"},
               stderr=[skipped_x, text("short_rows", path="m.txt", count=1, line=4)])
    no_header = b"\nAAAC-1\tAAAG-1\nXkr4\t1\t2\nMT-1\t0\t0\n"
    yield case("an empty first line: no header, no count line", ["c.txt", "nh.txt", "0", "1"],
               b"", 0, files={"c.txt": CLUSTERS, "nh.txt": no_header},
               after={"c.txt": CLUSTERS, "nh.txt": no_header, "0.txt": b"AAAC-1\t\nXkr4\t\n",
                      "1.txt": b"AAAC-1\t\nXkr4\t\n"}, stderr=[skipped_x])
    yield case("a Chinese file name", ["细胞.txt", "矩阵.txt", "2", "2"], count(2, 1),
               files={"细胞.txt": CLUSTERS, "矩阵.txt": MATRIX},
               after={"细胞.txt": CLUSTERS, "矩阵.txt": MATRIX, "2.txt": OUT2},
               stderr=[skipped_lines("细胞.txt")])
    yield case("a missing Chinese file name is echoed", ["c.txt", "无.txt", "1", "1"],
               opened_not("无.txt"), 1, after={**inputs, "1.txt": b""}, stderr=[skipped_x])
    yield case("paths through a Chinese directory", ["数据/细胞.txt", "数据/无.txt", "1", "1"],
               opened_not("数据/无.txt"), 1, files={"数据": DIR, "数据/细胞.txt": CLUSTERS},
               after={"数据": DIR, "数据/细胞.txt": CLUSTERS, "1.txt": b""},
               stderr=[skipped_lines("数据/细胞.txt")])
    yield case("a write error is reported and the run goes on", ["c.txt", "m.txt", "0", "1"],
               count(0, 2) + count(1, 2), 1, files={**inputs, "0.txt": ("link", "/dev/full")},
               after={**inputs, "0.txt": ("link", "/dev/full"), "1.txt": OUT1},
               stderr=[skipped_x, text("output_write_error", name="0.txt", reason=system_text(
                   "no space left on device", "disk full."))],
               posix_host=True)
    yield case("a read error is reported", ["c.txt", "/proc/self/mem", "0", "0"], b"", 1,
               after={**inputs, "0.txt": b""},
               stderr=[skipped_x, text("read_error", path="/proc/self/mem", reason=system_text(
                   "input/output error", "not ready."))],
               posix_host=True)
    packed = {"c.gz": gzip.compress(CLUSTERS), "m.gz": gzip.compress(MATRIX[:40])
              + gzip.compress(MATRIX[40:]) + b"\0\0"}
    yield case("gzip inputs, told by content, split as the plain ones",
               ["c.gz", "m.gz", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1),
               files=packed, after={**packed, "0.txt": OUT0, "1.txt": OUT1, "2.txt": OUT2},
               stderr=[skipped_lines("c.gz")])
    damaged = {"c.txt": CLUSTERS, "t.gz": gzip.compress(MATRIX * 50)[:-30]}
    # How much of a damaged stream inflates before the damage shows is zlib's
    # business, so only the messages and the status are checked.
    yield case("a truncated gzip matrix is reported", ["c.txt", "t.gz", "2", "2"], count(2, 1),
               1, files=damaged,
               stderr=[skipped_x, text("corrupt_gzip", path="t.gz", reason="unexpected end of file")],
               files_unchecked=True)
    corrupt = text("corrupt_gzip", path="t.gz", reason="unexpected end of file")
    # A Matrix Market folder or a table of sums of the rows read so far would
    # pass for the whole matrix's.
    for options in (["--format", "mtx"], ["--sum"]):
        yield case("a truncated matrix leaves no output that would look whole: " + " ".join(options),
                   options + ["c.txt", "t.gz", "0", "2"],
                   count(0, 2) + count(1, 2) + count(2, 1), 1, files=damaged, after=damaged,
                   stderr=[skipped_x, corrupt])
    cells = {0: 2, 1: 2, 2: 1}
    yield case("damaged gzip is reported once a run, not once a pass",
               ["c.txt", "t.gz", "0", "3000"],
               b"".join(count(k, cells.get(k, 0)) for k in range(3001)), 1, files=damaged,
               stderr=[skipped_x, corrupt], stderr_once=[corrupt], files_unchecked=True)
    rows = b"".join(b"G%d\t%d\t%d\t%d\t%d\t%d\n" % (k, k % 7, k % 5, k % 3, k % 11, k % 13)
                    for k in range(40000))
    long_matrix = MATRIX.split(b"\n")[0] + b"\n" + rows
    long_out0 = b"gene\tAAAC-1\tAAAT-1\t\n" + b"".join(
        b"G%d\t%d\t%d\t\n" % (k, k % 7, k % 3) for k in range(40000))
    named = io.BytesIO()
    with gzip.GzipFile("n" * 300 + ".txt", "wb", fileobj=named) as packer:
        packer.write(long_matrix)
    for name, data in (("m.bgz", bgzf_cut_by_first_read(long_matrix)),
                       ("named.gz", named.getvalue())):
        packed = {"c.txt": CLUSTERS, name: data}
        yield case(f"{name}: header fields (bgzip's extra field, a long name) read anywhere",
                   ["c.txt", name, "0", "0"], count(0, 2),
                   files=packed, after={**packed, "0.txt": long_out0}, stderr=[skipped_x])
    yield from input_cases(system_text, reads)
    yield from compressed_cases(reads)
    yield case("an unwritable directory: a creation message per cluster",
               ["../c.txt", "../m.txt", "0", "1"],
               created_not("0.txt", "permission denied") + count(0, 2)
               + created_not("1.txt", "permission denied") + count(1, 2), 1,
               files={}, cwd_readonly=True, stderr=[skipped_lines("../c.txt")], posix_only=True)
    yield from sparse_cases()
    yield from sized_cases()
    yield from sum_cases()


def sized_cases():
    """A matrix of some megabytes, as text and as a Cell Ranger folder, so
    that every thread gets full blocks: gene rows cycle through a few rows of
    values, and every tenth gene is an MT- gene."""
    cells, genes, clusters = 300, 4000, 8
    names = [f"C{i:04d}-1" for i in range(cells)]
    rows = [[("0", "0", "0", "0", "1", "2", "13")[(t * 5 + i * 3) % 7] for i in range(cells)]
            for t in range(16)]
    gene_names = [("MT-" if g % 10 == 3 else "G") + str(g) for g in range(genes)]
    cluster_file = "".join(f"{name} {i % clusters}\n" for i, name in enumerate(names)).encode()
    dense = ("\t".join(names) + "\n" + "".join(
        gene + "\t" + "\t".join(rows[g % 16]) + "\n" for g, gene in enumerate(gene_names))).encode()
    outputs = {}
    for k in range(clusters):
        chosen = range(k, cells, clusters)
        cuts = ["".join(row[i] + "\t" for i in chosen) for row in rows]
        outputs[f"{k}.txt"] = ("gene\t" + "".join(names[i] + "\t" for i in chosen) + "\n" + "".join(
            gene + "\t" + cuts[g % 16] + "\n" for g, gene in enumerate(gene_names)
            if not gene.startswith("MT-"))).encode()
    entries = [f"{g + 1} {i + 1} {rows[g % 16][i]}\n" for i in range(cells) for g in range(genes)
               if rows[g % 16][i] != "0"]
    folder = {"c.txt": cluster_file, "f": DIR,
              "f/barcodes.tsv": "".join(name + "\n" for name in names).encode(),
              "f/features.tsv": "".join(f"id{g}\t{gene}\n" for g, gene in enumerate(gene_names)).encode(),
              "f/matrix.mtx": (f"%%MatrixMarket matrix coordinate integer general\n"
                               f"{genes} {cells} {len(entries)}\n" + "".join(entries)).encode()}
    counts = b"".join(count(k, len(range(k, cells, clusters))) for k in range(clusters))
    last = str(clusters - 1)
    text_files = {"c.txt": cluster_file, "m.txt": dense}
    yield case("a matrix of megabytes on every thread", ["c.txt", "m.txt", "0", last], counts,
               files=text_files, after={**text_files, **outputs})
    yield case("a Cell Ranger folder of megabytes on every thread", ["c.txt", "f", "0", last],
               counts, files=folder, after={**folder, **outputs})


def linked_input_cases(entries):
    """0.txt linked to each file a sparse matrix is read from, given as its
    folder or as the .mtx itself, plain and compressed: the link is refused."""
    folder = sparse_folder(mtx("integer", "3 4 5", entries))
    rest = sparse_outputs(dense_of(entries), 1, 1)
    for suffix, pack in (("", bytes), (".gz", gzip.compress)):
        files = {(name + suffix if name.startswith("d/") else name):
                 (pack(content) if name.startswith("d/") else content)
                 for name, content in folder.items()}
        for matrix, linked in (("d", "matrix.mtx"), ("d", "barcodes.tsv"), ("d", "features.tsv"),
                               (f"d/matrix.mtx{suffix}", "barcodes.tsv"),
                               (f"d/matrix.mtx{suffix}", "features.tsv")):
            target = f"d/{linked}{suffix}"
            for kind, link, kept in (("a link", ("link", target), ("link", target)),
                                     ("a hard link", ("hardlink", target), files[target])):
                yield case(f"{kind} to {target} of {matrix} is not emptied",
                           ["c.txt", matrix, "0", "1"],
                           created_not("0.txt", "would overwrite an input file") + count(0, 2)
                           + count(1, 2), 1, files={**files, "0.txt": link},
                           after={**files, "0.txt": kept, **rest},
                           posix_host=kind == "a link")


def mtx_problem(said):
    """The start of the message for a problem at a line of d/matrix.mtx:
    |said| is "line N: " and the start of the problem."""
    line, _, problem = said.partition(": ")
    whole = text("mtx_line_error", path="d/matrix.mtx", line=line[len("line "):], problem=problem)
    return whole[:-1]  # the problem may go on


def sparse_cases():
    pbmc = fixture_files("pbmc_small", "数据")
    pbmc_dense, pbmc_clusters = pbmc.pop("数据/matrix.txt"), pbmc["数据/clusters.txt"]
    pbmc_out = {f"{k}.txt": split_dense(pbmc_clusters, pbmc_dense, k) for k in range(3)}
    folder = "数据/filtered_feature_bc_matrix"
    yield case("a Cell Ranger folder written by R splits as its dense matrix",
               ["数据/clusters.txt", folder, "0", "2"], count(0, 36) + count(1, 25) + count(2, 19),
               files=pbmc, after={**pbmc, **pbmc_out})
    yield case("the folder's matrix.mtx.gz given directly", ["数据/clusters.txt",
               folder + "/matrix.mtx.gz", "1", "1"], count(1, 25), files=pbmc,
               after={**pbmc, "1.txt": pbmc_out["1.txt"]})

    entries = ["1 1 5", "3 1 2", "2 2 9", "1 3 12", "3 4 1"]
    geo = {"c.txt": SPARSE_CLUSTERS, "GSM1_s1_matrix.mtx": mtx("integer", "3 4 5", entries),
           "GSM1_s1_barcodes.tsv": SPARSE_BARCODES,
           "GSM1_s1_genes.tsv": b"g1\tXkr4\ng2\tMT-CO1\ng3\tSox17\n",
           "barcodes.tsv": b"W\nX\nY\nZ\n", "features.tsv": b"a\nb\nc\n"}
    yield case("prefixed names, plain files and genes.tsv", ["c.txt", "GSM1_s1_matrix.mtx", "0", "1"],
               count(0, 2) + count(1, 2), files=geo,
               after={**geo, **sparse_outputs(dense_of(entries), 0, 1)})
    marked = b"\xef\xbb\xbf" + mtx("integer", "3 4 5", entries)
    for name, files in (
            ("m.mtx", {"m.mtx": marked}),
            ("m.mtx.gz", {"m.mtx.gz": gzip.compress(marked)}),
            ("d", sparse_folder(marked))):
        files = {"c.txt": SPARSE_CLUSTERS, "barcodes.tsv": SPARSE_BARCODES,
                 "features.tsv": SPARSE_FEATURES, **files}
        yield case(f"a Matrix Market file with a byte-order mark, {name}, splits as its matrix",
                   ["c.txt", name, "0", "1"], count(0, 2) + count(1, 2), files=files,
                   after={**files, **sparse_outputs(dense_of(entries), 0, 1)})
    real = ["1 1 1.5", "3 1 1e3", "2 2 -0.25", "1 3 0.10", "3 3 2", "1 4 123456789.5", "3 4 .5"]
    not_finite = ["1 1 NaN", "3 1 -Inf", "2 2 inf", "1 3 -nan", "3 4 Infinity"]
    shuffled = ["3 4 1", "1 3 12", "3 1 2", "1 1 5", "2 2 9"]
    for name, kind, listed, dense in (
            ("real values are copied as written", "real", real, dense_of(real)),
            ("NaN and infinities are copied as written", "real", not_finite, dense_of(not_finite)),
            ("pattern entries are 1", "pattern", [" ".join(e.split()[:2]) for e in entries],
             dense_of(entries, pattern=True)),
            ("entries in no order", "integer", shuffled, dense_of(shuffled))):
        files = sparse_folder(mtx(kind, f"3 4 {len(listed)}", listed))
        yield case(name, ["c.txt", "d", "0", "1"], count(0, 2) + count(1, 2), files=files,
                   after={**files, **sparse_outputs(dense, 0, 1)})

    yield from linked_input_cases(entries)

    for name, matrix, said in (
            ("an array matrix", b"%%MatrixMarket matrix array integer general\n3 4\n",
             "line 1: \"%%MatrixMarket matrix array integer general\" is not a coordinate"),
            ("complex values", mtx("complex", "3 4 1", ["1 1 1 0"]), "line 1: "),
            ("a symmetric matrix", mtx("integer", "3 4 1", ["1 1 1"]).replace(b"general", b"symmetric"),
             "line 1: "),
            ("a size line with too few features", mtx("integer", "2 4 1", ["1 1 1"]),
             "line 3: the size line gives 2 rows and 4 columns, but d/features.tsv has 3 features"
             " and d/barcodes.tsv 4 barcodes"),
            ("a size line with a number too large",
             mtx("integer", "3 99999999999999999999 1", ["1 1 1"]),
             "line 3: the size line's number of columns, \"99999999999999999999\", is too large:"
             " at most 4294967294"),
            ("an entry outside the size", mtx("integer", "3 4 2", ["1 1 1", "4 1 1"]),
             "line 5: the entry at row 4, column 1 lies outside the 3 x 4 matrix"),
            ("a duplicate in a cell of no cluster", mtx("integer", "3 5 3", ["1 1 1", "2 5 1", "2 5 3"]),
             "line 6: a second entry for row 2, column 5"),
            ("a duplicate in a file in no order", mtx("integer", "3 4 4", ["2 3 1", "1 1 1", "2 3 3", "1 2 1"]),
             "line 6: a second entry for row 2, column 3"),
            ("an entry without its value", mtx("integer", "3 4 2", ["1 1 1", "2 2"]),
             "line 5: an entry must be a row, a column and an integer value"),
            ("a decimal in an integer matrix", mtx("integer", "3 4 1", ["1 1 1.5"]),
             "line 4: an entry must be a row, a column and an integer value"),
            ("fewer entries than the size line gives", mtx("integer", "3 4 3", ["1 1 1"]),
             "line 4: the file ends after 1 entries; the size line gives 3"),
            ("more entries than the size line gives", mtx("integer", "3 4 1", ["1 1 1", "2 2 2"]),
             "line 5: more entries than the 1 the size line gives")):
        files = sparse_folder(matrix)
        if name.startswith("a duplicate in a cell"):
            files["d/barcodes.tsv"] += b"F-1\n"
        yield case(f"{name} is reported and not split", ["c.txt", "d", "0", "1"],
                   opened_not("d") * 2, 1, files=files,
                   after={**files, "0.txt": b"", "1.txt": b""},
                   stderr=[mtx_problem(said)])
    # A download cut short ends in the middle of an entry, which is the
    # reading's fault, not the line's: with and without the matrix's
    # entries going straight to Matrix Market folders.
    whole = mtx("integer", "3 4 4", ["1 1 1", "2 2 22", "3 3 333", "1 4 4444"])
    cut = sparse_folder(gzip.compress(whole)[:-12])
    cut["d/matrix.mtx.gz"] = cut.pop("d/matrix.mtx")
    for options, outputs in (([], {"0.txt": b"", "1.txt": b""}), (["--format", "mtx"], {})):
        yield case("a gzip Matrix Market file cut short is reported as such: " + " ".join(options),
                   options + ["c.txt", "d", "0", "1"], opened_not("d") * 2, 1, files=cut,
                   after={**cut, **outputs},
                   stderr=[text("corrupt_gzip", path="d/matrix.mtx.gz",
                                reason="unexpected end of file")], files_unchecked=bool(options))
    lone = {"c.txt": SPARSE_CLUSTERS, "m.mtx": mtx("integer", "3 4 1", ["1 1 1"])}
    yield case("a Matrix Market file without its companions", ["c.txt", "m.mtx", "0", "0"],
               opened_not("m.mtx"), 1, files=lone, after={**lone, "0.txt": b""},
               stderr=[text("mtx_without_companions", path="m.mtx",
                            missing="no barcodes.tsv.gz or barcodes.tsv; no features.tsv.gz, "
                            "features.tsv, genes.tsv.gz or genes.tsv")])
    empty = {"c.txt": SPARSE_CLUSTERS, "d": DIR, "d/notes.txt": b"x"}
    yield case("a directory without the files names those it looked for", ["c.txt", "d", "0", "0"],
               opened_not("d"), 1, files=empty, after={**empty, "0.txt": b""},
               stderr=[text("folder_without_matrix", path="d",
                            missing="no d/matrix.mtx.gz or d/matrix.mtx; no d/barcodes.tsv.gz or "
                            "d/barcodes.tsv; no d/features.tsv.gz, d/features.tsv, "
                            "d/genes.tsv.gz or d/genes.tsv")])


def bgzf_member(data, level=6):
    """A member as bgzip writes it: an extra field giving the member's size."""
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = packer.compress(data) + packer.flush()
    header = (b"\x1f\x8b\x08\x04\0\0\0\0\0\xff"
              + struct.pack("<H2sHH", 6, b"BC", 2, 18 + len(body) + 8 - 1))
    return header + body + struct.pack("<II", zlib.crc32(data), len(data))


def bgzf_cut_by_first_read(data, cut=14):
    """|data| in bgzip's members, the first ones stored so that a member's
    header reaches |cut| bytes past the 64 KiB that clustsplit reads first."""
    first = bgzf_member(data[:30000], 0)
    end = 30000 + 65536 - cut - len(first) - 31
    while len(first) + len(bgzf_member(data[30000:end], 0)) != 65536 - cut:
        end += 65536 - cut - len(first) - len(bgzf_member(data[30000:end], 0))
    packed = first + bgzf_member(data[30000:end], 0)
    rest = data[end:]
    return packed + b"".join(bgzf_member(rest[k:k + 65280]) for k in range(0, len(rest), 65280)) \
        + bgzf_member(b"")


def zipped(name, data):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr(name, data)
    return archive.getvalue()


def layout_cases():
    """The header and gene-row layouts that writers of matrices give, each
    split as the plain layout of the same values: a header of cells only and
    rows without a final tab."""
    cells = MATRIX[:MATRIX.index(b"\n")]
    full = MATRIX[MATRIX.index(b"\n") + 1:]
    # The first row's last value empty: R's na = "", a pandas NaN, an empty
    # cell of a spreadsheet.
    empty_last = full.replace(b"\t4\n", b"\t\n", 1)
    tabbed = full.replace(b"\n", b"\t\n")
    for layout, header, rows, values, short_line in (
            ("R's write.table", cells, full, full, None),
            ("R's write.table, the first row's last value empty", cells, empty_last, empty_last,
             None),
            ("R's col.names = NA and pandas' unnamed index", b"\t" + cells, full, full, None),
            ("R's col.names = NA and pandas' unnamed index, the first row's last value empty",
             b"\t" + cells, empty_last, empty_last, None),
            ("pandas' named index", b"gene\t" + cells, full, full, None),
            ("pandas' named index, the first row's last value empty", b"gene\t" + cells,
             empty_last, empty_last, None),
            ("a quoted label, CR LF", b'"id"\t' + cells + b"\r", full, full, None),
            ("a header with a stray tab at its end", cells + b"\t", full, full, None),
            ("a header with a stray tab at its end, the first row's last value empty",
             cells + b"\t", empty_last, empty_last, None),
            ("rows that all end in a tab under a header that does not", cells, tabbed, full, None),
            ("clustsplit's N.txt: every line ends in a tab", b"gene\t" + cells + b"\t", tabbed,
             full, None),
            ("N.txt, the first row's last value empty", b"gene\t" + cells + b"\t",
             empty_last.replace(b"\n", b"\t\n"), empty_last, None),
            ("N.txt, a row without its last value is short", b"gene\t" + cells + b"\t",
             tabbed.replace(b"\t1e3\t\n", b"\t\n"), full.replace(b"\t1e3\n", b"\t\n"), 4)):
        matrix = header + b"\n" + rows
        plain = cells + b"\n" + values
        outputs = {f"{k}.txt": split_dense(CLUSTERS, plain, k) for k in range(3)}
        short = [text("short_rows", path="g.txt", count=1, line=short_line)] if short_line else []
        yield case(f"layout: {layout}", ["c.txt", "g.txt", "0", "2"],
                   count(0, 2) + count(1, 2) + count(2, 1), 1 if short else 0,
                   files={"c.txt": CLUSTERS, "g.txt": matrix},
                   after={"c.txt": CLUSTERS, "g.txt": matrix, **outputs},
                   stderr=[skipped_lines("c.txt")] + short)


def renamed_cells():
    """A cluster file of CLUSTERS' cells renamed: it names none of MATRIX's."""
    return b"AAAC_1 0\nAAAG_1 1\n"


def compressed_cases(reads):
    """The compressed formats besides gzip that the build reads: each splits
    as the plain text does, several streams read as one, and damage is
    reported once a run."""
    split_all = count(0, 2) + count(1, 2) + count(2, 1)
    outputs = {"0.txt": OUT0, "1.txt": OUT1, "2.txt": OUT2}
    cells = {0: 2, 1: 2, 2: 1}
    for form in reads:
        compress, suffix = COMPRESSORS[form]
        c, m = "c." + suffix, "m." + suffix
        packed = {c: compress(CLUSTERS), m: compress(MATRIX[:40]) + compress(MATRIX[40:])}
        yield case(f"{form} inputs, told by content, split as the plain ones",
                   [c, m, "0", "2"], split_all, files=packed, after={**packed, **outputs},
                   stderr=[skipped_lines(c)])
        damaged = {"c.txt": CLUSTERS, m: compress(MATRIX)[:-5]}
        corrupt = text("corrupt_data", path=m, format=form, reason="unexpected end of file")
        yield case(f"a truncated {form} matrix is reported once a run, not once a pass",
                   ["c.txt", m, "0", "3000"],
                   b"".join(count(k, cells.get(k, 0)) for k in range(3001)), 1, files=damaged,
                   stderr=[skipped_lines("c.txt"), corrupt], stderr_once=[corrupt],
                   files_unchecked=True)
        twice = {"c.txt": CLUSTERS, m: compress(gzip.compress(MATRIX))}
        yield case(f"gzip inside {form} is refused", ["c.txt", m, "0", "0"],
                   opened_not(m), 1, files=twice, after={**twice, "0.txt": b""},
                   stderr=[skipped_lines("c.txt")],
                   stderr_once=[text("compressed_inside_refused", path=m, format="gzip",
                                     outer=form, outer_command=form + " -d",
                                     command="gzip -d")])


def input_cases(system_text, reads):
    """Inputs as users have them: other layouts of the header, labels and
    names that match nothing, other separators, compressors and encodings."""
    inputs = dict(INPUTS)
    skipped_x = "skipped 1 line(s) without a space"
    split_all = count(0, 2) + count(1, 2) + count(2, 1)
    outputs = {"0.txt": OUT0, "1.txt": OUT1, "2.txt": OUT2}
    yield from layout_cases()
    # A finer clustering of cluster 0's cells, applied to the matrix and to 0.txt.
    finer = b"AAAC-1 5\nAAAT-1 6\n"
    finer_out = {"5.txt": b"gene\tAAAC-1\t\nXkr4\t0\t\nSox17\t5\t\n",
                 "6.txt": b"gene\tAAAT-1\t\nXkr4\t2\t\nSox17\t0.5\t\n"}
    yield case("a finer clustering of the matrix", ["f.txt", "m.txt", "5", "6"],
               count(5, 1) + count(6, 1), files={**inputs, "f.txt": finer},
               after={**inputs, "f.txt": finer, **finer_out})
    yield case("a finer clustering of an output gives the same files: a round trip",
               ["../f.txt", "../0.txt", "5", "6"], count(5, 1) + count(6, 1),
               files={**inputs, "f.txt": finer, "again": DIR}, prepare=["c.txt", "m.txt", "0", "0"],
               within="again", after=finer_out)
    yield case("an output split again gives the same file", ["c.txt", "again.txt", "0", "1"],
               count(0, 2) + count(1, 0), files={"c.txt": CLUSTERS, "again.txt": OUT0},
               after={"c.txt": CLUSTERS, "again.txt": OUT0, "0.txt": OUT0,
                      "1.txt": b"gene\t\nXkr4\t\nSox17\t\n"}, stderr=[skipped_x])

    labelled = b"AAAC-1 Bcell\nAAAG-1 1\nAAAT-1 2.0\nCCCA-1 2\nCCCG-1 Tcell\n"
    yield case("cluster labels that are not numbers count as 0, with one warning",
               ["l.txt", "m.txt", "0", "0"], count(0, 3), files={"l.txt": labelled, "m.txt": MATRIX},
               after={"l.txt": labelled, "m.txt": MATRIX,
                      "0.txt": b"gene\tAAAC-1\tAAAT-1\tCCCG-1\t\nXkr4\t0\t2\t4\t\n"
                               b"Sox17\t5\t0.5\t1e3\t\n"},
               stderr_once=[text("non_whole_clusters", path="l.txt", count=3, field='"Bcell"',
                                 line=1)])
    quoted = b'"x"\n"AAAC-1" "0"\n"AAAG-1" "1"\n'
    yield case("a quoted cluster file names no cell of the matrix: status 1",
               ["q.txt", "m.txt", "0", "0"], count(0, 0), 1,
               files={"q.txt": quoted, "m.txt": MATRIX},
               after={"q.txt": quoted, "m.txt": MATRIX, "0.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr=[text("non_whole_clusters", path="q.txt", count=2, field='""0""', line=2),
                       no_cell_named("m.txt", '"AAAC-1"', "q.txt", '""AAAC-1""',
                                     quoted="clusters")])
    # R's write.table without quote = FALSE: names in quotes, the gene column's too.
    quoted_matrix = b'""\t"AAAC-1"\t"AAAG-1"\n"Xkr4"\t1\t2\n"MT-CO1"\t3\t4\n'
    quoted_out = b'gene\t\n"Xkr4"\t\n"MT-CO1"\t\n'
    for what, clusters, first, quoted_files in (
            ("a quoted matrix", CLUSTERS, '"AAAC-1"', "matrix"),
            ("a quoted matrix and another quoted cluster file", b'"AAAC_1" 0\n', '""AAAC_1""',
             "both")):
        laid = {"c.txt": clusters, "qm.txt": quoted_matrix}
        yield case(f"{what} names no cell of the other: a hint to write with quote = FALSE",
                   ["c.txt", "qm.txt", "0", "0"], count(0, 0), 1, files=laid,
                   after={**laid, "0.txt": quoted_out},
                   stderr=[no_cell_named("qm.txt", '""AAAC-1""', "c.txt", first,
                                         quoted=quoted_files)])
    # A few names quoted are no quoting of the file.
    partly = b'"AAAC-1"\tAAAG-1\nXkr4\t1\t2\n'
    yield case("a matrix with some names quoted gets no hint", ["r.txt", "p.txt", "0", "1"],
               count(0, 0) + count(1, 0), 1, files={"r.txt": renamed_cells(), "p.txt": partly},
               after={"r.txt": renamed_cells(), "p.txt": partly, "0.txt": b"gene\t\nXkr4\t\n",
                      "1.txt": b"gene\t\nXkr4\t\n"},
               stderr_once=[no_cell_named("p.txt", '""AAAC-1""', "r.txt", '"AAAC_1"')])
    renamed = renamed_cells()
    matrix_named = b"gene\t" + MATRIX
    yield case("renamed cells: the gene label is not shown as a cell",
               ["r.txt", "g.txt", "0", "1"], count(0, 0) + count(1, 0), 1,
               files={"r.txt": renamed, "g.txt": matrix_named},
               after={"r.txt": renamed, "g.txt": matrix_named,
                      "0.txt": b"gene\t\nXkr4\t\nSox17\t\n", "1.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr_once=[no_cell_named("g.txt", '"AAAC-1"', "r.txt", '"AAAC_1"')])
    yield case("cells named only outside the range: no warning", ["c.txt", "m.txt", "5", "5"],
               count(5, 0), after={**inputs, "5.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr=[skipped_x])
    swapped_out = b"gene\t\nAAAC-1 0\t\nAAAG-1 1\t\nAAAT-1 0\t\nCCCA-1 2\t\nCCCG-1 1\t\n"
    yield case("swapped arguments", ["m.txt", "c.txt", "0", "0"], count(0, 0), 1,
               after={**inputs, "0.txt": swapped_out},
               stderr=[skipped_lines("m.txt", 4, hint=MESSAGES["skipped_lines_matrix_hint"]),
                       no_cell_named("c.txt", '"x"', "m.txt", None)])
    commas = {"c.csv": b",cluster\nAAAC-1,0\nAAAG-1,1\n",
              "m.csv": b"AAAC-1,AAAG-1\nXkr4,0,1\n"}
    yield case("a comma-separated cluster file and matrix", ["c.csv", "m.csv", "0", "0"],
               count(0, 0), 1, files=commas, after={**commas, "0.txt": b"gene\t\nXkr4,0,1\t\n"},
               stderr=[skipped_lines("c.csv", 3, hint=separator_hint(1, '",cluster"', "comma")),
                       no_cell_named("m.csv", '"AAAC-1,AAAG-1"', "c.csv", None, commas=True)])
    tabbed = b"x\nAAAC-1\t0\nAAAG-1\t1\n"
    yield case("a tab-separated cluster file", ["t.txt", "m.txt", "0", "0"], count(0, 0), 1,
               files={"t.txt": tabbed, "m.txt": MATRIX},
               after={"t.txt": tabbed, "m.txt": MATRIX, "0.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
               stderr=[skipped_lines("t.txt", 3, hint=separator_hint(2, '"AAAC-1\\t0"', "tab")),
                       no_cell_named("m.txt", '"AAAC-1"', "t.txt", None)])

    def compressed(name, form, command):
        return text("compressed_refused", path=name, format=form, command=command)

    foreign = {
        "xz": (lzma.compress(MATRIX), lambda name: compressed(name, "xz", "xz -d")),
        "bz2": (bz2.compress(MATRIX), lambda name: compressed(name, "bzip2", "bzip2 -d")),
        "empty.bz2": (bz2.compress(b""), lambda name: compressed(name, "bzip2", "bzip2 -d")),
        "zst": (b"\x28\xb5\x2f\xfd\x24\x04\x21\x00\x00" + MATRIX,
                lambda name: compressed(name, "zstd", "zstd -d")),
        "zip": (zipped("m.txt", MATRIX), lambda name: text("zip_refused", path=name)),
        "utf16": (MATRIX.decode().encode("utf-16"),
                  lambda name: text("utf16_refused", path=name, order="little-endian")),
        "utf16be": (b"\xfe\xff" + MATRIX.decode().encode("utf-16-be"),
                    lambda name: text("utf16_refused", path=name, order="big-endian")),
        "gz.gz": (gzip.compress(gzip.compress(MATRIX)),
                  lambda name: text("gzip_twice_refused", path=name)),
        "xz.gz": (gzip.compress(lzma.compress(MATRIX)),
                  lambda name: text("compressed_in_gzip_refused", path=name, format="xz",
                                    command="xz -d")),
        "zip.gz": (gzip.compress(zipped("m.txt", MATRIX)),
                   lambda name: text("zip_in_gzip_refused", path=name)),
        "utf16.gz": (gzip.compress(MATRIX.decode().encode("utf-16")),
                     lambda name: text("utf16_refused", path=name, order="little-endian")),
    }
    for form, (_, suffix) in COMPRESSORS.items():
        if form in reads:
            foreign = {k: v for k, v in foreign.items() if k.split(".")[-1] != suffix}
    for suffix, (data, refusal) in foreign.items():
        name = "m." + suffix
        yield case(f"a matrix in {suffix}: as if it could not be opened", ["c.txt", name, "0", "1"],
                   opened_not(name) * 2, 1, files={"c.txt": CLUSTERS, name: data},
                   after={"c.txt": CLUSTERS, name: data, "0.txt": b"", "1.txt": b""},
                   stderr=[skipped_x], stderr_once=[refusal(name)])
    for name, data, refusal in (
            *([("c.xz", lzma.compress(CLUSTERS), compressed("c.xz", "xz", "xz -d"))]
              if "xz" not in reads else []),
            ("c.utf16", CLUSTERS.decode().encode("utf-16"),
             text("utf16_refused", path="c.utf16", order="little-endian")),
            ("c.gz.gz", gzip.compress(gzip.compress(CLUSTERS)),
             text("gzip_twice_refused", path="c.gz.gz"))):
        packed = {name: data, "m.txt": MATRIX}
        yield case(f"a cluster file in {name}: as if it could not be opened",
                   [name, "m.txt", "0", "0"], opened_not(name) + count(0, 0), 1,
                   files=packed, after={**packed, "0.txt": b"gene\t\nXkr4\t\nSox17\t\n"},
                   stderr_once=[refusal])
    bzh = {"c.txt": b"BZh9cell 0\nAAAG-1 0\n", "m.txt": b"BZh9cell\tAAAG-1\nG\t1\t2\n"}
    yield case("text that starts like bzip2 is text", ["c.txt", "m.txt", "0", "0"], count(0, 2),
               files=bzh, after={**bzh, "0.txt": b"gene\tBZh9cell\tAAAG-1\t\nG\t1\t2\t\n"})
    marked = {"c.txt": b"\xef\xbb\xbf" + CLUSTERS.replace(b"x\n", b""),
              "m.txt": b"\xef\xbb\xbf" + MATRIX}
    yield case("a byte-order mark in both files is not part of the first name",
               ["c.txt", "m.txt", "0", "2"], split_all, files=marked, after={**marked, **outputs})

    for flag in ("--help", "-h"):
        yield case(f"{flag} prints the usage", [flag], message("usage"), files={})
    yield case("--version prints the name and version", ["--version"],
               message("version", version=VERSION), files={})
    yield from command_line_cases()
    yield from selection_cases(system_text)


def command_line_cases():
    """Options anywhere until "--", negative numbers as positionals, and the
    faults of a command line."""
    inputs = dict(INPUTS)
    skipped_x = skipped_lines("c.txt")
    usage = message("usage")
    empty = b"gene\t\nXkr4\t\nSox17\t\n"
    for args in (["--help", "c.txt"], ["c.txt", "m.txt", "0", "2", "--help"],
                 ["c.txt", "-h", "m.txt"], ["--foo", "--help"], ["c.txt", "m.txt", "0", "2", "-xh"]):
        yield case(f"{' '.join(args)} prints the usage", args, usage)
    yield case("--version among the positionals", ["c.txt", "--version", "m.txt", "0", "2"],
               message("version", version=VERSION))
    yield case("the first of --version and --help answers", ["--version", "--help"],
               message("version", version=VERSION), files={})
    yield case("negative numbers are positional", ["c.txt", "m.txt", "-3", "-1"],
               count(-3, 0) + count(-2, 0) + count(-1, 0),
               after={**inputs, "-3.txt": empty, "-2.txt": empty, "-1.txt": empty},
               stderr=[skipped_x])
    dashed = {"-c.txt": CLUSTERS, "m.txt": MATRIX}
    yield case("after -- every argument is positional", ["--", "-c.txt", "m.txt", "2", "2", "-h"],
               count(2, 1), files=dashed, after={**dashed, "2.txt": OUT2},
               stderr=[skipped_lines("-c.txt"), text("extra_arguments", last="LAST", count=1, argument='"-h"')])
    for args, option in ((["c.txt", "m.txt", "0", "2", "--foo"], "--foo"),
                         (["-x", "c.txt", "m.txt", "0", "2"], "-x"),
                         (["--foo=bar"], "--foo=bar"),
                         (["c.txt", "m.txt", "-inf", "2"], "-i")):
        yield case(f"unknown option {option}", args, status=2,
                   stderr=[text("unknown_option", option=option), text("usage")])
    yield case("--help=yes", ["c.txt", "m.txt", "0", "2", "--help=yes"], status=2,
               stderr=[text("option_takes_no_value", option="--help"), text("usage")])
    # The values and pairs of options a run cannot take, before anything is read.
    for args, fault in (
            (["--format", "csv"], text("format_value", value='"csv"')),
            (["--format="], text("format_value", value='""')),
            (["--threads", "0"], text("threads_value", most=1024, value='"0"')),
            (["--threads=two"], text("threads_value", most=1024, value='"two"')),
            (["--threads", "1025"], text("threads_value", most=1024, value='"1025"')),
            (["--memory", "0"], text("memory_value", value='"0"')),
            (["--memory=12X"], text("memory_value", value='"12X"')),
            (["--memory", "M"], text("memory_value", value='"M"')),
            (["--memory", "99999999999T"], text("memory_value", value='"99999999999T"')),
            (["--all", "--labels"], text("options_conflict", one="--all", other="--labels")),
            (["--layer="], text("option_value_missing", option="--layer")),
            (["-o", ""], text("option_value_missing", option="--output-dir")),
            (["--sum", "--format", "mtx"],
             text("options_conflict", one="--sum", other="--format mtx"))):
        yield case(f"{' '.join(args)} is refused", [*args, "c.txt", "m.txt", "0", "2"],
                   status=2, stderr=[fault, text("usage")])
    for option in ("--all", "--labels"):
        yield case(f"{option} needs CLUSTERS and MATRIX", [option, "c.txt"], status=2,
                   stderr=[text("too_few_arguments", option=option), text("usage")])
    yield case("--threads 1 splits as the default does", ["--threads", "1", "c.txt", "m.txt", "2", "2"],
               count(2, 1), after={**inputs, "2.txt": OUT2}, stderr=[skipped_x])
    yield case("-- does not count as a positional", ["c.txt", "m.txt", "--", "0"],
               message("lack_of_arguments"), 2, stderr=[text("usage")])
    for extra, ignored, first in ((["x"], 1, "x"), (["x", "--", "y"], 2, "x"),
                                  (["--", "-1", "x"], 2, "-1")):
        yield case(f"{' '.join(extra)} after LAST: {ignored} ignored with a warning",
                   ["c.txt", "m.txt", "2", "2", *extra], count(2, 1),
                   after={**inputs, "2.txt": OUT2},
                   stderr=[skipped_x, text("extra_arguments", last="LAST", count=ignored, argument=f'"{first}"')])


def subset(matrix, cells, tsv=False):
    """|matrix| cut down to |cells| (its header's names), MT- genes left out,
    as text or, |tsv|, without each line's last tab."""
    lines = [line for line in matrix.split(b"\n") if line]
    header = lines[0].split(b"\t")
    chosen = [j for j, name in enumerate(header) if name in cells]
    rows = [[b"gene"] + [header[j] for j in chosen]]
    for line in lines[1:]:
        fields = line.split(b"\t")
        if not fields[0].startswith(b"MT-"):
            rows.append([fields[0]] + [fields[j + 1] for j in chosen])
    end = b"\n" if tsv else b"\t\n"
    return b"".join(b"\t".join(row) + end for row in rows)


def selection_cases(system_text):
    """-o DIR, --all and --labels: where outputs go and which clusters and
    names they have."""
    inputs = dict(INPUTS)
    skipped_x = skipped_lines("c.txt")
    # Gaps, a negative number, a field that counts as 0, a cell the matrix
    # lacks (cluster 7), and cluster 4 named only by a line a later one undoes.
    numbered = (b"x\nAAAC-1 3\nAAAG-1 -2\nAAAT-1 3\nCCCA-1 4\nCCCG-1 zero\n"
                b"ZZZZ-1 7\nCCCA-1 3\n")
    members = {-2: [b"AAAG-1"], 0: [b"CCCG-1"], 3: [b"AAAC-1", b"AAAT-1", b"CCCA-1"], 7: []}
    files = {"c.txt": numbered, "m.txt": MATRIX}
    not_whole = text("non_whole_clusters", path="c.txt", count=1, line=6, field='"zero"')
    stdout = b"".join(count(k, len(cells)) for k, cells in members.items())
    yield case("--all: the clusters the file holds, ascending, each as if split alone",
               ["--all", "c.txt", "m.txt"], stdout, files=files,
               after={**files, **{f"{k}.txt": subset(MATRIX, cells) for k, cells in members.items()}},
               stderr=[skipped_x, not_whole])
    yield case("--all --format tsv -o: into a new nested directory",
               ["c.txt", "--format", "tsv", "m.txt", "--all", "-o", "out/a/b"], stdout,
               files=files, after={**files, "out": DIR, "out/a": DIR, "out/a/b": DIR,
                                   **{f"out/a/b/{k}.tsv": subset(MATRIX, cells, tsv=True)
                                      for k, cells in members.items()}},
               stderr=[skipped_x, not_whole])
    yield case("--all of a file without cells splits nothing", ["--all", "c.txt", "m.txt"],
               files={"c.txt": b"x\n", "m.txt": MATRIX}, stderr=[skipped_x])

    # As R writes labels with quote = FALSE, and pandas with to_csv(sep=" "),
    # which quotes those with a space; labels no file may be named as they are.
    labelled = (b'AAAC-1 B cell\r\nAAAG-1 "B cell"\nAAAT-1 CON\nCCCA-1 a/b\nCCCG-1 NK.\n'
                b'ZZZZ-1 "CD4 "T""\n')
    groups = [("B cell", "B cell", [b"AAAC-1", b"AAAG-1"]), ("CD4 \"T\"", "CD4 _T_", []),
              ("CON", "_CON", [b"AAAT-1"]), ("NK.", "NK", [b"CCCG-1"]),
              ("a/b", "a_b", [b"CCCA-1"])]
    files = {"c.txt": labelled, "m.txt": MATRIX}
    stdout = b"".join(message("count_line", cluster=label, cells=len(cells))
                      for label, _, cells in groups)
    yield case("--labels: every label in byte order, each output named after it",
               ["--labels", "c.txt", "m.txt"], stdout, files=files,
               after={**files, **{f"{name}.txt": subset(MATRIX, cells) for _, name, cells in groups}})
    existing = {**files, "per type": DIR, "per type/keep.txt": b"kept\n",
                "per type/B cell.tsv": b"last week's\n"}
    yield case("--labels --format tsv -o: into an existing directory, what it holds kept",
               ["--labels", "--format=tsv", "--output-dir", "per type/", "c.txt", "m.txt"], stdout,
               files=existing,
               after={**existing, **{f"per type/{name}.tsv": subset(MATRIX, cells, tsv=True)
                                     for _, name, cells in groups}})
    clash = {"c.txt": b"AAAC-1 B cell\nAAAG-1 T\nAAAT-1 b CELL\n", "m.txt": MATRIX}
    yield case("--labels: two labels of one file name, ignoring case, write nothing",
               ["--labels", "-o", "new", "c.txt", "m.txt"], status=1, files=clash,
               stderr=[text("labels_clash", one='"B cell"', other='"b CELL"', path="new/B cell.txt")])
    clash = {"c.txt": b"AAAC-1 a/b\nAAAG-1 a:b\n", "m.txt": MATRIX}
    yield case("--labels: two labels that are one file name once made safe",
               ["--labels", "c.txt", "m.txt"], status=1, files=clash,
               stderr=[text("labels_clash", one='"a/b"', other='"a:b"', path="a_b.txt")])
    yield case("--labels with FIRST LAST: they are ignored with a warning",
               ["--labels", "c.txt", "m.txt", "0", "2"], stdout, files=files,
               after={**files, **{f"{name}.txt": subset(MATRIX, cells) for _, name, cells in groups}},
               stderr=[text("extra_arguments", last="MATRIX", count=2, argument='"0"')])

    # Label files as R's write.table and pandas' to_csv write them (fixtures/
    # make_pbmc_small_types.*): the labels' outputs are those of the numbers.
    pbmc = fixture_files("pbmc_small", "p")
    pbmc_dense, pbmc_clusters = pbmc["p/matrix.txt"], pbmc["p/clusters.txt"]
    types = (("B cell", "B cell", 1), ("CD4 T", "CD4 T", 0), ("NK/T", "NK_T", 2))
    stdout = b"".join(message("count_line", cluster=label, cells=(36, 25, 19)[k])
                      for label, _, k in types)
    for writer, matrix in (("r", "p/matrix.txt"), ("pandas", "p/filtered_feature_bc_matrix")):
        yield case(f"--labels: a label file as {writer} writes it, from {matrix}",
                   ["--labels", f"p/types_{writer}.txt", matrix, "-o", "by type"], stdout,
                   files=pbmc, after={**pbmc, "by type": DIR, **{
                       f"by type/{name}.txt": split_dense(pbmc_clusters, pbmc_dense, k)
                       for _, name, k in types}})

    yield case("-o: a range into a new nested directory", ["-o", "a/b/c", "c.txt", "m.txt", "0", "2"],
               count(0, 2) + count(1, 2) + count(2, 1),
               after={**inputs, "a": DIR, "a/b": DIR, "a/b/c": DIR, "a/b/c/0.txt": OUT0,
                      "a/b/c/1.txt": OUT1, "a/b/c/2.txt": OUT2}, stderr=[skipped_x])
    blocked = {**inputs, "f": b"a file\n"}
    reason = "not a directory"  # the program's own words on Windows
    yield case("-o: a directory that cannot be made, said once; each output fails",
               ["c.txt", "m.txt", "0", "1", "-o", "f/x"],
               ("matches", b"".join(re.escape(created_not(f"f/x/{k}.txt", "@")).replace(b"@", b".+")
                                    + re.escape(count(k, 2)) for k in (0, 1))),
               1, files=blocked,
               stderr=[skipped_x, text("output_directory_error", path="f/x", reason=reason)],
               stderr_once=[text("output_directory_error", path="f/x", reason=reason)])


def sum_dense(clusters, matrix, first, last):
    """pseudobulk.tsv of a dense |matrix| whose values are whole numbers,
    for clusters |first| to |last|, plainly."""
    table = {}
    for line in clusters.split(b"\n"):
        if b" " in line:
            name, number = line.strip(b"\r").split(b" ")[:2]
            table[name] = int(number)
    lines = [line.strip(b"\r") for line in matrix.split(b"\n") if line.strip(b"\r")]
    header = lines[0].split(b"\t")
    wanted = range(first, last + 1)
    out = b"gene" + b"".join(b"\t" + str(n).encode() for n in wanted) + b"\n"
    for line in lines[1:]:
        fields = line.split(b"\t")
        if fields[0].startswith(b"MT-"):
            continue
        sums = {n: 0 for n in wanted}
        for j, name in enumerate(header):
            if table.get(name) in sums:
                sums[table[name]] += int(float(fields[j + 1]))
        out += fields[0] + b"".join(b"\t" + str(sums[n]).encode() for n in wanted) + b"\n"
    return out


def sum_cases():
    """--sum: one table of each cluster's per-gene sums, whatever the matrix's form."""
    inputs = dict(INPUTS)
    skipped_x = skipped_lines("c.txt")
    small = b"gene\t0\t1\t2\nXkr4\t2\t5\t3\nSox17\t5.5\t1000\t7\n"
    yield case("--sum: whole sums as integers, others as the shortest double",
               ["--sum", "c.txt", "m.txt", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1),
               after={**inputs, "pseudobulk.tsv": small}, stderr=[skipped_x])
    yield case("--sum -o DIR", ["c.txt", "m.txt", "0", "2", "--sum", "-o", "out"],
               count(0, 2) + count(1, 2) + count(2, 1), files={**inputs, "out": DIR},
               after={**inputs, "out": DIR, "out/pseudobulk.tsv": small}, stderr=[skipped_x])
    # Far more clusters than a pass could hold files open for.
    wide = sum_dense(CLUSTERS, MATRIX.replace(b"0.5", b"1").replace(b"1e3", b"1000"), -3, 4000)
    yield case("--sum over 4004 clusters in one pass, the empty ones 0",
               ["--sum", "c.txt", "m.txt", "-3", "4000"],
               b"".join(count(n, {0: 2, 1: 2, 2: 1}.get(n, 0)) for n in range(-3, 4001)),
               files={"c.txt": CLUSTERS, "m.txt": MATRIX.replace(b"0.5", b"1").replace(b"1e3", b"1000")},
               after={"c.txt": CLUSTERS, "m.txt": MATRIX.replace(b"0.5", b"1").replace(b"1e3", b"1000"),
                      "pseudobulk.tsv": wide}, stderr=[skipped_x])
    values = MATRIX.replace(b"Sox17\t5\t0\t0.5", b"Sox17\t5\tNA\t0.5")
    yield case("--sum: a value that is no number fails and writes no table",
               ["--sum", "c.txt", "m.txt", "0", "2"], count(0, 2) + count(1, 2) + count(2, 1), 1,
               files={"c.txt": CLUSTERS, "m.txt": values},
               stderr=[skipped_x, text("sum_not_a_number", matrix="m.txt", gene="Sox17",
                                       cell="AAAG-1", value='"NA"', table="pseudobulk.tsv")])
    short = MATRIX.replace(b"Sox17\t5\t0\t0.5\t7\t1e3", b"Sox17\t5\t0\t0.5")
    yield case("--sum: a short row's missing value is no number",
               ["--sum", "c.txt", "m.txt", "2", "2"], count(2, 1), 1,
               files={"c.txt": CLUSTERS, "m.txt": short},
               stderr=[text("sum_not_a_number", matrix="m.txt", gene="Sox17",
                            cell="CCCA-1", value='""', table="pseudobulk.tsv")])
    huge = MATRIX.replace(b"Xkr4\t0\t1\t2", b"Xkr4\t9223372036854775807\t1\t2")
    yield case("--sum: a whole sum beyond 64 bits fails and writes no table",
               ["--sum", "c.txt", "m.txt", "0", "1"], count(0, 2) + count(1, 2), 1,
               files={"c.txt": CLUSTERS, "m.txt": huge},
               stderr=[skipped_x, text("sum_overflow", gene="Xkr4", cluster=0,
                                       table="pseudobulk.tsv")])
    no_such_file = "cannot open nope.txt"
    yield case("--sum: a matrix that cannot be opened is said once, and gives no table",
               ["--sum", "c.txt", "nope.txt", "0", "2"], opened_not("nope.txt"), 1,
               stderr=[skipped_x, no_such_file], stderr_once=[no_such_file])
    pbmc = fixture_files("pbmc_small", "p")
    table = sum_dense(pbmc["p/clusters.txt"], pbmc["p/matrix.txt"], 0, 3)
    pbmc_counts = count(0, 36) + count(1, 25) + count(2, 19) + count(3, 0)
    for matrix in ("p/matrix.txt", "p/filtered_feature_bc_matrix"):
        yield case(f"--sum of {matrix}: the pbmc_small sums, cluster 3 empty",
                   ["--sum", "p/clusters.txt", matrix, "0", "3"], pbmc_counts, files=pbmc,
                   after={**pbmc, "pseudobulk.tsv": table})


# What pandas, a reader of the table, makes of the sums: its own groupby of
# the dense matrix over the cells of each cluster.
PANDAS_CHECK = r"""
import sys
import pandas as pd
matrix = pd.read_csv(sys.argv[1], sep="\t", index_col=0)
clusters = pd.read_csv(sys.argv[2], sep=" ", header=None, index_col=0).iloc[:, 0]
matrix = matrix[~matrix.index.str.startswith("MT-")]
wanted = matrix.T.groupby(clusters.reindex(matrix.columns)).sum().T
table = pd.read_csv(sys.argv[3], sep="\t", index_col=0)
table.columns = table.columns.astype(int)
empty = [c for c in table.columns if c not in wanted.columns]
assert (table[empty] == 0).all().all(), "an empty cluster's column is not all 0"
pd.testing.assert_frame_equal(table[list(wanted.columns)], wanted, check_dtype=False,
                              check_names=False)
"""


def pandas_check(binary, prefix, tally):
    """The pbmc_small table against pandas' groupby sum, with Debian's
    Python, which has pandas; skipped, saying so, where it lacks it."""
    name = "--sum of pbmc_small equals pandas' groupby(...).sum()"
    python = next((p for p in ("/usr/bin/python3", sys.executable)
                   if os.path.exists(p) and subprocess.run(
                       [p, "-c", "import pandas"], capture_output=True).returncode == 0), None)
    if python is None:
        tally.add(name, "skip", "no Python with pandas here (apt-get install python3-pandas)")
        return
    base = tempfile.mkdtemp(prefix="clustsplit_cli_")
    try:
        fixture = os.path.join(FIXTURES, "pbmc_small")
        subprocess.run(prefix + [binary, "--sum", os.path.join(fixture, "clusters.txt"),
                                 os.path.join(fixture, "matrix.txt"), "0", "3"],
                       cwd=base, capture_output=True, timeout=60, env=runner_environment(prefix))
        check = subprocess.run([python, "-c", PANDAS_CHECK, os.path.join(fixture, "matrix.txt"),
                                os.path.join(fixture, "clusters.txt"),
                                os.path.join(base, "pseudobulk.tsv")], capture_output=True)
        if check.returncode == 0:
            tally.add(name, "pass")
        else:
            tally.add(name, "fail", check.stderr.decode("utf-8", "replace")[-2000:])
    finally:
        shutil.rmtree(base)


def lay_out(root, files):
    for name, content in files.items():
        path = os.path.join(root, name)
        if content is DIR:
            os.mkdir(path)
        elif isinstance(content, tuple) and content[0] == "hardlink":
            os.link(os.path.join(root, content[1]), path)
        elif isinstance(content, tuple):
            os.symlink(content[1], path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def read_back(root, under=""):
    """Every file and directory below |root|, named by its path from there."""
    found = {}
    for name in os.listdir(root):
        path = os.path.join(root, name)
        key = under + name
        if os.path.islink(path):
            found[key] = ("link", os.readlink(path))
        elif os.path.isdir(path):
            found[key] = DIR
            found.update(read_back(path, key + "/"))
        else:
            with open(path, "rb") as f:
                found[key] = f.read()
    return found


def runner_environment(prefix):
    """Wine turns the arguments into UTF-16 by the locale's character set,
    which must be UTF-8 for the Chinese names to arrive intact."""
    if not prefix:
        return None
    return {**os.environ, "LC_ALL": "C.UTF-8"}


def set_up(c, base, binary, prefix):
    """Lays out |c|'s files under |base| and makes its preparing run: the
    directory of the checked run and the runner put before the binary, or
    (None, why not) when the case cannot run here."""
    os.chmod(base, 0o755)
    root = os.path.join(base, "run")
    os.mkdir(root)
    runner = list(prefix)
    if c.get("cwd_readonly"):
        user, why = unprivileged_prefix()
        if user is None:
            return None, why
        runner = user + runner
        lay_out(base, INPUTS)
        for name in INPUTS:
            os.chmod(os.path.join(base, name), 0o644)
        os.chmod(root, 0o555)
    lay_out(root, c["files"])
    if c.get("prepare"):
        subprocess.run(runner + [binary] + c["prepare"], cwd=root, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60, env=runner_environment(prefix))
    if c.get("within"):
        root = os.path.join(root, c["within"])
    return root, runner


def remove_tree(base):
    for dirpath, _, _ in os.walk(base):
        os.chmod(dirpath, 0o755)
    shutil.rmtree(base)


LEAST_ADDRESS_LIMIT = 256 << 20


def address_limit(c, binary, prefix):
    """Three times the most address space |c|'s run takes on one CPU, at
    least LEAST_ADDRESS_LIMIT; measured in a directory of its own."""
    base = tempfile.mkdtemp(prefix="clustsplit_cli_")
    try:
        root, runner = set_up(c, base, binary, prefix)
        if root is None:
            return None  # the case is skipped
        one_cpu = {min(os.sched_getaffinity(0))}
        peak = peak_address_space(runner + [binary] + c["args"], root, one_cpu)
    finally:
        remove_tree(base)
    if peak is None:
        raise RuntimeError("the address space of a run cannot be measured here")
    return max(LEAST_ADDRESS_LIMIT, 3 * peak)


def shown(content, size=300):
    """|content| for a message: its start alone when it is long."""
    text = repr(content)
    return text if len(text) <= size else text[:size] + f"... ({len(content)} bytes)"


def run_case(c, binary, prefix, windows, limit_address_space=False):
    if windows and c.get("posix_only"):
        return "skip", "POSIX only"
    if os.name != "posix" and c.get("posix_host"):
        return "skip", "needs a POSIX machine"
    limit = None
    if limit_address_space:
        limit = address_limit(c, binary, prefix)
    base = tempfile.mkdtemp(prefix="clustsplit_cli_")
    try:
        root, runner = set_up(c, base, binary, prefix)
        if root is None:
            return "skip", runner
        limits = (lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))) if limit else None
        result = subprocess.run(runner + [binary] + c["args"], cwd=root, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60,
                                env=runner_environment(prefix), preexec_fn=limits)
        os.chmod(root, 0o755)
        problems = []
        wanted_stdout = c["stdout"]
        if isinstance(wanted_stdout, tuple):
            if not re.fullmatch(wanted_stdout[1], result.stdout, re.DOTALL):
                problems.append(f"stdout {result.stdout!r}\n   does not match {wanted_stdout[1]!r}")
        elif result.stdout != wanted_stdout:
            problems.append(f"stdout {result.stdout!r}\n   wanted {wanted_stdout!r}")
        if b"\r" in result.stdout:
            problems.append("stdout holds a CR byte")
        if result.returncode != c["status"]:
            problems.append(f"exit status {result.returncode}, wanted {c['status']}")
        stderr = result.stderr.decode("utf-8", "replace")
        for text in c["stderr"]:
            if text not in stderr:
                problems.append(f"stderr lacks {text!r}: {stderr!r}")
        if not c["stderr"] and not c.get("stderr_once") and stderr:
            problems.append(f"unexpected stderr {stderr!r}")
        for text in c.get("stderr_once", ()):
            if stderr.count(text) != 1:
                problems.append(f"stderr holds {text!r} {stderr.count(text)} times: {stderr!r}")
        after = c["after"] if c["after"] is not None else c["files"]
        left = read_back(root)
        if left != after and not c.get("files_unchecked"):
            for name in sorted(set(left) | set(after)):
                if left.get(name) != after.get(name):
                    problems.append(f"file {name}: {shown(left.get(name))}\n"
                                    f"   wanted {shown(after.get(name))}")
        if limit and problems:
            problems.append(f"under an address-space limit of {limit >> 20} MiB")
        return ("fail", "\n  ".join(problems)) if problems else ("pass", "")
    finally:
        remove_tree(base)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--prefix", default="", help="runner put before the binary, e.g. wine")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--reads", default="",
                        help="the compressed formats besides gzip the build reads: xz,zstd,bzip2")
    parser.add_argument("--address-limit", action="store_true",
                        help="each case under ulimit -v of three times its peak on one CPU")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    prefix = options.prefix.split()
    if options.address_limit and sanitizer_build(binary):
        print("skipped: a sanitizer build reserves far more address space than it uses")
        return 0
    tally = Tally()
    reads = [form for form in options.reads.split(",") if form]
    for c in cases(options.windows, reads):
        tally.add(c["name"], *run_case(c, binary, prefix, options.windows, options.address_limit))
    if not options.address_limit:
        pandas_check(binary, prefix, tally)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
