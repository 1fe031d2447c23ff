#!/usr/bin/env python3
"""End-to-end test of the many-samples workflow, workflow/Snakefile, run by
Snakemake on three small samples: the dense text matrix, the same gzip-
compressed (in a folder whose name has a space) and the Cell Ranger folder
of fixtures/pbmc_small.

    run_workflow_test.py --binary build/clustsplit

`snakemake --cores 4` runs the workflow, with further options passed through
its config; each sample's folder (its compressed files by what they inflate
to), count lines and log must be what a single run of clustsplit on that
sample gives, byte for byte, and
results/summary.tsv, read back with pandas, every sample's count lines. Dry
runs check what each job is given (threads, --memory, --labels) and
declares (mem_mb); a sample clustsplit fails on must fail its job and keep
the messages in the log, and a sample sheet or memory size that cannot be
used must stop the workflow with a line saying why. Without snakemake the
test is skipped with a line saying so; CI installs it.
"""

import argparse
import csv
import gzip
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from harness import Tally, message, python_with, tail

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SNAKEFILE = os.path.join(ROOT, "workflow", "Snakefile")
PBMC = os.path.join(HERE, "fixtures", "pbmc_small")
CLUSTERS = os.path.join(PBMC, "clusters.txt")
MATRIX = os.path.join(PBMC, "matrix.txt")
CELL_RANGER = os.path.join(PBMC, "filtered_feature_bc_matrix")
GZIPPED = os.path.join("my data", "matrix.txt.gz")  # relative to the workflow's directory

# (sample, matrix, clusters) of the sample sheet, in its order.
SAMPLES = (
    ("dense", MATRIX, CLUSTERS),
    ("gzip sample", GZIPPED, CLUSTERS),
    ("cellranger", CELL_RANGER, CLUSTERS),
)

# The runs compared with single runs: (name, the config value "options").
RUNS = (
    ("no options", ""),
    ("--gzip", "--gzip"),
    ("--format mtx", "--format mtx"),
)

MIB, MB = 1 << 20, 10**6


def needed_mb(memory_mib, clusters=CLUSTERS):
    """What a job must declare with --memory of |memory_mib|: that, 64 MiB
    and the cluster table (8 bytes a byte of the cluster file), in MB."""
    table = math.ceil(8 * os.path.getsize(clusters) / MIB)
    return math.ceil((memory_mib + 64 + table) * MIB / MB)


# Dry runs: (name, cores, config, the options each job's command must hold
# in this order, an option it must not hold, its mem_mb; mem_mb_per_thread
# must be that over its threads, rounded up).
DRY_RUNS = (
    ("defaults", 4, [], ["--all", "--threads", "4"], "--memory", 1024),
    ("threads and memory", 4, ["threads=2", "memory=2G"],
     ["--all", "--threads", "2", "--memory", "2G"], "--labels", needed_mb(2048)),
    ("memory in K", 4, ["memory=1048576K"], ["--memory", "1048576K"], None, needed_mb(1024)),
    ("a mem_mb above the need", 3, ["memory=100M", "mem_mb=8000"], ["--memory", "100M"], None, 8000),
    ("threads lowered to the cores", 1, ["threads=8"], ["--threads", "1"], None, 1024),
    ("labels", 4, ["labels=true"], ["--labels", "--threads", "4"], "--all", 1024),
)


def write_sheet(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write("sample\tmatrix\tclusters\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def prepare(workdir):
    """The workflow's directory with the gzip matrix and the sample sheet."""
    os.makedirs(os.path.join(workdir, "my data"))
    with open(os.path.join(workdir, GZIPPED), "wb") as out:
        subprocess.run(["gzip", "-n", "-c", MATRIX], stdout=out, check=True)
    write_sheet(os.path.join(workdir, "samples.tsv"), SAMPLES)


def snakemake(exe, binary, workdir, config=(), cores=4, extra=()):
    argv = [exe, "-s", SNAKEFILE, "--cores", str(cores), "--directory", workdir,
            "--config", f"clustsplit={binary}", *config, *extra]
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)


def tree(folder):
    """{path under |folder|: bytes} of its files, without Snakemake's mark
    on a folder it made."""
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            if name == ".snakemake_timestamp":
                continue
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def inflated(files):
    """|files| with each .gz one's bytes inflated."""
    return {name: gzip.decompress(data) if name.endswith(".gz") else data
            for name, data in files.items()}


def tree_difference(got, want):
    """How the workflow's folder |got| differs from a single run's |want|,
    or None when they hold the same text. Compressed files are compared by
    what they inflate to: whether this machine's deflate gives the same bytes
    on every thread count is the output format tests' question, and their
    bytes are only noted here."""
    if sorted(got) != sorted(want):
        return f"results hold {sorted(got)}, a single run {sorted(want)}"
    texts, wanted = inflated(got), inflated(want)
    for name in sorted(got):
        if texts[name] != wanted[name]:
            return (f"{name}: {len(texts[name])} bytes of text, a single run's "
                    f"{len(wanted[name])}; first bytes {texts[name][:64]!r} and "
                    f"{wanted[name][:64]!r}")
        if got[name] != want[name]:
            print(f"note: {name}: the same text, compressed to {len(got[name])} bytes, "
                  f"by a single run to {len(want[name])}")
    return None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def single(binary, workdir, matrix, clusters, options, out):
    """A run of clustsplit on one sample with the job's threads: (stdout,
    stderr, status)."""
    argv = [binary, "--all", "--threads", "4", *shlex.split(options), "-o", out, clusters, matrix]
    r = subprocess.run(argv, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.stdout, r.stderr, r.returncode


# Prints results/summary.tsv's columns, then its rows, as pandas reads it.
PANDAS_READ = r"""
import json, sys
import pandas
table = pandas.read_csv(sys.argv[1], sep="\t", dtype={"sample": str, "cluster": str})
print(json.dumps([list(table.columns)] + [list(r) for r in table.itertuples(index=False)]))
"""


def summary_rows(path, pandas_python):
    """results/summary.tsv as pandas reads it, or Python's csv module when
    no Python here has pandas: [(sample, cluster, cells)], or what is wrong."""
    if pandas_python is not None:
        read = subprocess.run([pandas_python, "-c", PANDAS_READ, path], capture_output=True,
                              text=True)
        if read.returncode != 0:
            return f"pandas cannot read it: {read.stderr[-500:]}"
        header, *rows = json.loads(read.stdout)
    else:
        with open(path, encoding="utf-8", newline="") as f:
            header, *rows = list(csv.reader(f, delimiter="\t"))
    if header != ["sample", "cluster", "cells"]:
        return f"columns {header}"
    return [(s, c, int(n)) for s, c, n in rows]


def count_rows(sample, stdout):
    rows = []
    for line in stdout.decode().splitlines():
        cluster, _, cells = line.rpartition(" 类有细胞数： ")
        rows.append((sample, cluster, int(cells)))
    return rows


def check_run(binary, workdir, options, result, pandas):
    """What is wrong with a workflow run against single runs, or None."""
    if result.returncode != 0:
        return f"snakemake exited with {result.returncode}: {tail(result.stdout, 1500)!r}"
    expected = []
    for sample, matrix, clusters in SAMPLES:
        out = os.path.join(workdir, "single", sample)
        stdout, stderr, status = single(binary, workdir, matrix, clusters, options, out)
        if status != 0:
            return f"the single run of {sample} exited with {status}: {stderr!r}"
        got = tree(os.path.join(workdir, "results", sample))
        want = tree(out)
        if not want:
            return f"the single run of {sample} wrote nothing"
        difference = tree_difference(got, want)
        if difference:
            return f"{sample}: {difference}"
        if read(os.path.join(workdir, "counts", sample + ".txt")) != stdout:
            return f"{sample}: counts differ from the single run's {stdout!r}"
        if read(os.path.join(workdir, "logs", sample + ".log")) != stderr:
            return f"{sample}: the log differs from the single run's standard error {stderr!r}"
        expected += count_rows(sample, stdout)
    rows = summary_rows(os.path.join(workdir, "results", "summary.tsv"), pandas)
    if rows != expected:
        return f"summary.tsv holds {rows}, the count lines {expected}"
    return None


def split_jobs(output):
    """Each split job of a dry run's output (-n -p): (its resources, argv)."""
    jobs, in_split, resources = [], False, {}
    for line in output.decode().splitlines():
        stripped = line.strip()
        if stripped in ("rule split:", "localrule split:"):
            in_split, resources = True, {}
        elif in_split and stripped.startswith("resources:"):
            for item in stripped[len("resources:"):].split(","):
                key, _, value = item.strip().partition("=")
                resources[key] = value
        elif in_split and " -o " in stripped:
            jobs.append((resources, shlex.split(stripped.split(">")[0])))
            in_split = False
    return jobs


def check_dry_run(binary, result, wanted, unwanted, mem_mb):
    if result.returncode != 0:
        return f"snakemake exited with {result.returncode}: {tail(result.stdout, 1500)!r}"
    jobs = split_jobs(result.stdout)
    if len(jobs) != len(SAMPLES):
        return f"{len(jobs)} split jobs in {tail(result.stdout, 1500)!r}"
    for resources, argv in jobs:
        if argv[0] != binary:
            return f"the job runs {argv[0]}"
        joined = " " + " ".join(argv) + " "
        if " " + " ".join(wanted) + " " not in joined:
            return f"{argv} lacks {wanted}"
        if unwanted and unwanted in argv:
            return f"{argv} holds {unwanted}"
        if resources.get("mem_mb") != str(mem_mb):
            return f"mem_mb={resources.get('mem_mb')}, not {mem_mb}"
        threads = int(argv[argv.index("--threads") + 1])
        per_thread = str(math.ceil(mem_mb / threads))
        if resources.get("mem_mb_per_thread") != per_thread:
            return f"mem_mb_per_thread={resources.get('mem_mb_per_thread')}, not {per_thread}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    tally = Tally()
    exe = shutil.which("snakemake")
    if exe is None:
        tally.add("workflow", "skip",
                  "snakemake is not installed (Debian's snakemake); the workflow is not run")
        return tally.finish()
    pandas = python_with(["pandas"])
    if pandas is None:
        tally.add("summary.tsv read back by pandas", "skip",
                  "pandas is not installed here (Debian's python3-pandas); Python's csv module reads it")

    root = tempfile.mkdtemp(prefix="clustsplit-workflow-")
    try:
        for name, options in RUNS:
            workdir = os.path.join(root, "run " + name.strip("-").replace(" ", "_"))
            prepare(workdir)
            result = snakemake(exe, binary, workdir, [f"options={options}"])
            fault = check_run(binary, workdir, options, result, pandas)
            tally.add(f"run: {name}", "fail" if fault else "pass", fault or "")

        dry = os.path.join(root, "dry")
        prepare(dry)
        for name, cores, config, wanted, unwanted, mem_mb in DRY_RUNS:
            result = snakemake(exe, binary, dry, config, cores, ["--dry-run", "--printshellcmds"])
            fault = check_dry_run(binary, result, wanted, unwanted, mem_mb)
            tally.add(f"dry run: {name}", "fail" if fault else "pass", fault or "")

        # A sample clustsplit cannot read: its job fails, its log keeps the
        # message of standard output with standard error's, and no summary
        # is made.
        failing = os.path.join(root, "failing")
        os.makedirs(failing)
        with open(os.path.join(failing, "bad.zip"), "wb") as f:
            f.write(b"PK\x03\x04" + bytes(40))
        write_sheet(os.path.join(failing, "samples.tsv"), [("bad", "bad.zip", CLUSTERS)])
        result = snakemake(exe, binary, failing)
        log_path = os.path.join(failing, "logs", "bad.log")
        log = read(log_path) if os.path.exists(log_path) else None
        fault = None
        if result.returncode == 0:
            fault = "snakemake exited with 0"
        elif log is None:
            fault = "no log"
        elif message("open_failed", path="bad.zip") not in log or b"clustsplit: bad.zip" not in log:
            fault = f"the log holds {log!r}"
        elif os.path.exists(os.path.join(failing, "results", "summary.tsv")):
            fault = "a summary was made"
        tally.add("a sample that fails", "fail" if fault else "pass", fault or "")

        # Sheets and sizes the workflow cannot use, and what it says.
        refused = (
            ("a sample named twice", [("a", MATRIX, CLUSTERS), ("a", MATRIX, CLUSTERS)], [],
             "sample 'a' is named twice"),
            ("a sample without a matrix", [("a", "", CLUSTERS)], [], "line 2: no matrix"),
            ("a sample name with a slash", [("a/b", MATRIX, CLUSTERS)], [],
             "sample 'a/b' cannot name a folder"),
            ("a memory size that is none", [("a", MATRIX, CLUSTERS)], ["memory=lots"],
             "memory 'lots': a number of bytes, or one with K, M or G"),
            ("a matrix that is missing", [("a", "no-such-matrix", CLUSTERS)], [],
             "no-such-matrix"),
        )
        for name, rows, config, said in refused:
            workdir = os.path.join(root, "refused " + name.replace(" ", "_").replace("/", "_"))
            os.makedirs(workdir)
            write_sheet(os.path.join(workdir, "samples.tsv"), rows)
            result = snakemake(exe, binary, workdir, config)
            fault = None
            if result.returncode == 0:
                fault = "snakemake exited with 0"
            elif said.encode() not in result.stdout:
                fault = f"no {said!r} in {tail(result.stdout, 1500)!r}"
            elif os.path.exists(os.path.join(workdir, "results")):
                fault = "results were written"
            tally.add(f"refused: {name}", "fail" if fault else "pass", fault or "")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
