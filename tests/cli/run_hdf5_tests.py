#!/usr/bin/env python3
"""End-to-end tests of clustsplit on HDF5 matrices (Cell Ranger .h5, AnnData
.h5ad, loom), against the dense text matrix each stands for.

    run_hdf5_tests.py --binary build/clustsplit --hdf5 [--prefix wine] [--windows]
    run_hdf5_tests.py --binary build/clustsplit          (a build without HDF5)

The first table splits each fixture of fixtures/pbmc_small/h5 and, in another
directory, its reference (a dense text matrix or the Cell Ranger folder),
with the same cluster file and range; the files written, standard output and
the exit status must be the same, byte for byte, and so must standard error
once the reference's name is put for the fixture's. The second table runs
files that must be refused and compares each run with one whose matrix does
not exist (files, standard output, status), its standard error holding what
the refusal must say.

--hdf5 says the build reads HDF5 files; without it every HDF5 file must be
refused as a build without HDF5 refuses it. --prefix is put before the
binary (a runner such as wine); --windows marks a Windows build, which skips
the cases that need a POSIX pipe.
"""

import argparse
import functools
import os
import shutil
import subprocess
import sys
import tempfile

from harness import Tally, text

HERE = os.path.dirname(os.path.abspath(__file__))
PBMC = os.path.join(HERE, "fixtures", "pbmc_small")
H5 = os.path.join(PBMC, "h5")
CLUSTERS = os.path.join(PBMC, "clusters.txt")

# The ranges split: all of pbmc_small's clusters, and one that reaches an
# empty cluster.
RANGES = (("0", "2"), ("2", "3"))
MISSING = "no-such-matrix"
STALE = {"0.txt": b"last week's 0\n"}  # an output a refused run must leave as a missing matrix does


def source(name):
    """Where fixture |name| is: the h5 folder, or pbmc_small for the text
    matrix and the Cell Ranger folder."""
    path = os.path.join(H5, name)
    return path if os.path.exists(path) else os.path.join(PBMC, name)


# ---------------------------------------------------------------------------
# The tables


def same_as(name, fixture, reference, options=(), at="end", as_name=None, both=()):
    """A case: |fixture| with |options| split as |reference| is. |at| puts
    the options before, between or after the positional arguments; |as_name|
    lays the fixture out under another name (the format is told by content);
    |both| are options of both runs."""
    return dict(name=name, fixture=fixture, reference=reference,
                options=list(both) + list(options), at=at, both=list(both),
                as_name=as_name or os.path.basename(fixture))


def equal_cases():
    yield same_as("Cell Ranger 3 .h5 is its folder", "cellranger3.h5",
                  "filtered_feature_bc_matrix")
    yield same_as("Cell Ranger 3 .h5 is the dense matrix", "cellranger3.h5", "matrix.txt")
    yield same_as("Cell Ranger 3 .h5 with a 512-byte user block", "cellranger3_userblock.h5",
                  "matrix.txt")
    yield same_as("Cell Ranger 2 .h5 of one genome", "cellranger2.h5", "matrix.txt")
    yield same_as("Cell Ranger 2 .h5 is its folder", "cellranger2.h5",
                  "filtered_feature_bc_matrix")
    yield same_as("Cell Ranger 2 .h5, --group of its one genome", "cellranger2.h5", "matrix.txt",
                  ["--group", "GRCh38"], "start")
    yield same_as("Cell Ranger 2 .h5 of two genomes, --group hg19", "cellranger2_genomes.h5",
                  "matrix.txt", ["--group", "hg19"], "between")
    yield same_as("Cell Ranger 2 .h5 of two genomes, --group=mm10", "cellranger2_genomes.h5",
                  "mm10.txt", ["--group=mm10"], "end")
    yield same_as("AnnData, X as CSR float32", "csr.h5ad", "matrix.txt")
    yield same_as("AnnData, X as CSC int32", "csc.h5ad", "matrix.txt")
    yield same_as("AnnData, X dense float32", "dense.h5ad", "matrix.txt")
    yield same_as("AnnData, X in h5sparse_format", "h5sparse_format.h5ad", "matrix.txt")
    yield same_as("AnnData, normalised float32 X", "layers.h5ad", "layers_X.txt")
    yield same_as("AnnData, --layer counts before the arguments", "layers.h5ad",
                  "layers_counts.txt", ["--layer", "counts"], "start")
    yield same_as("AnnData, --layer=counts between the arguments", "layers.h5ad",
                  "layers_counts.txt", ["--layer=counts"], "between")
    yield same_as("AnnData, --raw after the arguments: all genes", "layers.h5ad", "matrix.txt",
                  ["--raw"], "end")
    yield same_as("AnnData, --raw before the arguments", "layers.h5ad", "matrix.txt",
                  ["--raw"], "start")
    yield same_as("loom", "pbmc.loom", "matrix.txt")
    yield same_as("loom, --layer spliced", "pbmc.loom", "loom_spliced.txt",
                  ["--layer", "spliced"], "between")
    yield same_as("values: float64 X", "values.h5ad", "values_float64.txt")
    yield same_as("values: float64 X as CSR, grouped by gene as read", "values_csr.h5ad",
                  "values_float64.txt")
    yield same_as("values: float32 layer", "values.h5ad", "values_float32.txt",
                  ["--layer", "float32"])
    yield same_as("values: int64 layer", "values.h5ad", "values_int64.txt", ["--layer", "int64"],
                  "start")
    yield same_as("values: float32 loom matrix", "values.loom", "values_float32.txt")
    yield same_as("values: float64 loom layer", "values.loom", "values_float64.txt",
                  ["--layer=float64"], "start")
    yield same_as("--sum of a Cell Ranger 3 .h5 is that of the dense matrix", "cellranger3.h5",
                  "matrix.txt", both=["--sum"])
    yield same_as("--sum of an AnnData CSR float32 X is that of the dense matrix", "csr.h5ad",
                  "matrix.txt", both=["--sum"])
    # Kept values set aside under a budget smaller than any of them: every
    # piece read goes out to the spill, and each gene comes back alone.
    yield same_as("Cell Ranger 3 .h5 under --memory 1 is its folder", "cellranger3.h5",
                  "filtered_feature_bc_matrix", ["--memory", "1"], "start")
    yield same_as("a Cell Ranger folder under --memory 1K is the dense matrix",
                  "filtered_feature_bc_matrix", "matrix.txt", ["--memory=1K"])
    yield same_as("AnnData, X dense float32 under --memory 1", "dense.h5ad", "matrix.txt",
                  ["--memory", "1"], "between")
    yield same_as("AnnData, normalised float32 X under --memory 1", "layers.h5ad",
                  "layers_X.txt", ["--memory", "1"])
    yield same_as("values: float64 X under --memory 1", "values.h5ad", "values_float64.txt",
                  ["--memory", "1"])
    # By gene, the entries are kept and set aside; a Cell Ranger .h5 and its
    # folder, both by cell, go straight to the folders' files, in that order.
    yield same_as("--format mtx of a CSC .h5ad under --memory 1 is that of the dense matrix",
                  "csc.h5ad", "matrix.txt", ["--memory", "1"], both=["--format", "mtx"])
    yield same_as("--format mtx of a Cell Ranger 3 .h5 is that of its folder", "cellranger3.h5",
                  "filtered_feature_bc_matrix", both=["--format", "mtx"])
    yield same_as("--sum of a Cell Ranger 3 .h5 under --memory 1", "cellranger3.h5",
                  "matrix.txt", ["--memory", "1"], both=["--sum"])
    # Told by content, not by name.
    yield same_as("a .h5 named .txt", "cellranger3.h5", "matrix.txt", as_name="counts.txt")
    yield same_as("a loom named .h5ad", "pbmc.loom", "matrix.txt", as_name="pbmc.h5ad")
    yield same_as("an .h5ad named .loom", "csr.h5ad", "matrix.txt", as_name="pbmc.loom")
    yield same_as("a user-block .h5 without a suffix", "cellranger3_userblock.h5", "matrix.txt",
                  as_name="matrix")


def refused(name, fixture, phrases, options=(), at="end", pipe=False, as_name=None):
    """A case: |fixture| refused, its standard error holding each of
    |phrases| (a tuple among them: any one of its texts), the run otherwise
    that of a matrix that does not exist. |pipe| feeds the fixture through
    standard input, named /dev/stdin."""
    return dict(name=name, fixture=fixture, phrases=list(phrases), options=list(options), at=at,
                pipe=pipe, as_name=as_name or (fixture and os.path.basename(fixture)))


def refused_cases(hdf5, reads):
    def h5(path, entry, **fields):
        """The gold text |entry| about |path|, or the refusal of a build
        without HDF5."""
        if not hdf5:
            return text("hdf5_unavailable", path=path)
        return text(entry, path=path, **fields)

    def not_applicable(path, option, kind, what):
        return h5(path, "hdf5_option_not_applicable", option=option, kind=kind, what=what)

    yield refused("an HDF5 file of another layout", "other.h5",
                  [h5("other.h5", "hdf5_unknown_layout")])
    yield refused("AnnData of before 0.7: obs and var as compound datasets", "compound.h5ad",
                  [h5("compound.h5ad", "hdf5_old_anndata", table="obs")])
    yield refused("AnnData of booleans", "bool.h5ad",
                  [h5("bool.h5ad", "hdf5_enum_values", dataset="X")])
    yield refused("AnnData compressed by LZF", "lzf.h5ad",
                  [h5("lzf.h5ad", "hdf5_missing_filter", dataset="X/indptr", filter="lzf",
                      id=32000)])
    yield refused("AnnData with indices stored as floats", "float_indices.h5ad",
                  [h5("float_indices.h5ad", "hdf5_not_integers", dataset="X/indices")])
    yield refused("an R data file (gzip)", "pbmc.rds", [text("r_data", path="pbmc.rds")])
    # A build that reads no xz cannot look inside.
    xz_refusal = text("compressed_refused", path="pbmc_xz.rds", format="xz", command="xz -d")
    yield refused("an R data file (xz)", "pbmc_xz.rds",
                  [text("r_data", path="pbmc_xz.rds") if "xz" in reads else xz_refusal])
    yield refused("an R data file named .h5", "pbmc.rds", [text("r_data", path="pbmc.h5")],
                  as_name="pbmc.h5")
    yield refused("an HDF5 file in gzip", "cellranger3.h5.gz",
                  [text("hdf5_inside", path="cellranger3.h5.gz", outer="gzip",
                        command="gzip -d")])
    yield refused("an HDF5 file through a pipe", "cellranger3.h5",
                  [text("hdf5_from_pipe", path="/dev/stdin")], pipe=True)
    yield refused("an AnnData file through a pipe", "layers.h5ad",
                  [text("hdf5_from_pipe", path="/dev/stdin")], ["--layer", "counts"], pipe=True)
    yield refused("two genomes and no --group: their names", "cellranger2_genomes.h5",
                  [h5("cellranger2_genomes.h5", "hdf5_genomes", count=2,
                      genomes="hg19 and mm10")])
    yield refused("--group the file lacks: the genomes it has", "cellranger2_genomes.h5",
                  [h5("cellranger2_genomes.h5", "hdf5_no_genome", name="nope",
                      genomes="hg19 and mm10")], ["--group", "nope"], "start")
    yield refused("--group on Cell Ranger 3", "cellranger3.h5",
                  [not_applicable("cellranger3.h5", "--group nope", "a Cell Ranger 3 file",
                                  "genome groups")], ["--group=nope"])
    yield refused("--group on AnnData", "csr.h5ad",
                  [not_applicable("csr.h5ad", "--group GRCh38", "an AnnData file",
                                  "genome groups")], ["--group", "GRCh38"], "between")
    yield refused("--layer the file lacks: the layers it has", "layers.h5ad",
                  [h5("layers.h5ad", "hdf5_no_layer", name="nope", layer="layers/nope",
                      layers="counts")], ["--layer", "nope"], "between")
    yield refused("--layer the loom lacks: the layers it has", "pbmc.loom",
                  [h5("pbmc.loom", "hdf5_no_layer", name="nope", layer="layers/nope",
                      layers="spliced")], ["--layer", "nope"])
    yield refused("--layer on an AnnData file without layers", "csr.h5ad",
                  [h5("csr.h5ad", "hdf5_no_layer", name="nope", layer="layers/nope",
                      layers="none")], ["--layer=nope"], "start")
    yield refused("--layer on Cell Ranger 3", "cellranger3.h5",
                  [not_applicable("cellranger3.h5", "--layer counts", "a Cell Ranger 3 file",
                                  "layers")], ["--layer", "counts"])
    yield refused("--raw on an AnnData file without raw", "csr.h5ad",
                  [h5("csr.h5ad", "hdf5_no_raw")], ["--raw"], "start")
    yield refused("--raw on a loom", "pbmc.loom",
                  [not_applicable("pbmc.loom", "--raw", "a loom file", "raw matrix")], ["--raw"])
    yield refused("--raw on Cell Ranger 2", "cellranger2.h5",
                  [not_applicable("cellranger2.h5", "--raw", "a Cell Ranger 2 file",
                                  "raw matrix")], ["--raw"], "between")
    # Inputs that have no layers, raw or groups at all.
    text_matrix = functools.partial(text, "hdf5_option_not_applicable", path="matrix.txt",
                                    kind="a text matrix")
    yield refused("--layer on a text matrix", "matrix.txt",
                  [text_matrix(option="--layer counts", what="layers")], ["--layer", "counts"])
    yield refused("--raw on a text matrix", "matrix.txt",
                  [text_matrix(option="--raw", what="raw matrix")], ["--raw"], "start")
    yield refused("--group on a text matrix", "matrix.txt",
                  [text_matrix(option="--group GRCh38", what="genome groups")],
                  ["--group", "GRCh38"], "between")
    yield refused("--layer on a Cell Ranger folder", "filtered_feature_bc_matrix",
                  [text("hdf5_option_not_applicable", path="filtered_feature_bc_matrix",
                        option="--layer counts", kind="a Cell Ranger folder", what="layers")],
                  ["--layer=counts"])


# ---------------------------------------------------------------------------
# Running


def arguments(options, at, clusters, matrix, first, last):
    positional = [clusters, matrix, first, last]
    if at == "start":
        return options + positional
    if at == "between":
        return positional[:2] + options + positional[2:]
    return positional + options


def lay_out(directory, names):
    """Copies the files and folders |names| (destination -> source) into
    |directory|; bytes are written as they are."""
    os.makedirs(directory)
    for name, content in names.items():
        target = os.path.join(directory, name)
        if isinstance(content, bytes):
            with open(target, "wb") as f:
                f.write(content)
        elif os.path.isdir(content):
            shutil.copytree(content, target)
        else:
            shutil.copyfile(content, target)


def read_back(directory, skip):
    """The files left in |directory| but those of |skip|: name -> bytes."""
    found = {}
    for dirpath, _, filenames in os.walk(directory):
        for name in filenames:
            path = os.path.join(dirpath, name)
            key = os.path.relpath(path, directory).replace(os.sep, "/")
            if key.split("/")[0] in skip:
                continue
            with open(path, "rb") as f:
                found[key] = f.read()
    return found


class Runner:
    def __init__(self, binary, prefix):
        self.binary = binary
        self.prefix = prefix
        # Wine turns the arguments into UTF-16 by the locale's character
        # set, which must be UTF-8 for the count lines to arrive intact.
        self.env = {**os.environ, "LC_ALL": "C.UTF-8"} if prefix else None

    def run_missing(self, argv, cwd):
        """The run of a matrix that does not exist, whose standard output
        says so for every cluster: under Wine, now and then a process's
        output is lost, which is Wine's fault and not the case's, so a run
        that printed nothing is made again, twice at most."""
        for _ in range(3):
            result = self.run(argv, cwd)
            if result.stdout or not self.prefix:
                return result
        return result

    def run(self, argv, cwd, stdin_file=None):
        """Runs the binary with |argv| in |cwd|; |stdin_file| fed through a
        pipe (by cat) as standard input, else no input."""
        argv = self.prefix + [self.binary] + argv
        if not stdin_file:
            return subprocess.run(argv, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                                  timeout=120, env=self.env)
        feeder = subprocess.Popen(["cat", stdin_file], stdout=subprocess.PIPE)
        try:
            return subprocess.run(argv, cwd=cwd, capture_output=True, stdin=feeder.stdout,
                                  timeout=120, env=self.env)
        finally:
            feeder.stdout.close()
            feeder.wait()


def first_difference(got, wanted):
    """Where |got| first differs from |wanted|: its line and both texts."""
    got_lines, wanted_lines = got.split(b"\n"), wanted.split(b"\n")
    for number, (a, b) in enumerate(zip(got_lines, wanted_lines), 1):
        if a != b:
            column = next(k for k in range(min(len(a), len(b)) + 1)
                          if k == min(len(a), len(b)) or a[k] != b[k])
            fields = a[:column].count(b"\t")
            return (f"line {number}, field {fields + 1}: {clip(a, column)}\n"
                    f"      wanted  {clip(b, column)}")
    if len(got_lines) < len(wanted_lines):
        return (f"ends after line {len(got_lines) - 1}; "
                f"next wanted {clip(wanted_lines[len(got_lines)], 0)}")
    return (f"goes on after line {len(wanted_lines) - 1} "
            f"with {clip(got_lines[len(wanted_lines)], 0)}")


def clip(line, column, size=100):
    """|line| as shown around |column|."""
    start = max(0, column - size // 2)
    text = repr(line[start:start + size])
    return ("..." if start else "") + text + ("..." if start + size < len(line) else "")


def compare_runs(got, wanted, got_files, wanted_files):
    """The differences between two runs: standard output, status, files."""
    problems = []
    if got.returncode != wanted.returncode:
        problems.append(f"exit status {got.returncode}, wanted {wanted.returncode}")
    if got.stdout != wanted.stdout:
        problems.append("stdout " + first_difference(got.stdout, wanted.stdout))
    for name in sorted(set(got_files) | set(wanted_files)):
        if name not in got_files:
            problems.append(f"file {name}: not written")
        elif name not in wanted_files:
            problems.append(f"file {name}: written, but the reference run writes no such file")
        elif got_files[name] != wanted_files[name]:
            problems.append(f"file {name}: "
                            + first_difference(got_files[name], wanted_files[name]))
    return problems


def stderr_of(result):
    return result.stderr.decode("utf-8", "replace")


def run_equal(c, runner, base):
    problems = []
    for first, last in RANGES:
        ref_name = os.path.basename(c["reference"])
        ref_dir = os.path.join(base, f"reference_{first}_{last}")
        fix_dir = os.path.join(base, f"fixture_{first}_{last}")
        lay_out(ref_dir, {"clusters.txt": CLUSTERS, ref_name: source(c["reference"])})
        lay_out(fix_dir, {"clusters.txt": CLUSTERS, c["as_name"]: source(c["fixture"])})
        wanted = runner.run(c["both"] + ["clusters.txt", ref_name, first, last], ref_dir)
        got = runner.run(arguments(c["options"], c["at"], "clusters.txt", c["as_name"], first,
                                   last), fix_dir)
        found = compare_runs(got, wanted, read_back(fix_dir, {"clusters.txt", c["as_name"]}),
                             read_back(ref_dir, {"clusters.txt", ref_name}))
        wanted_stderr = stderr_of(wanted).replace(ref_name, c["as_name"])
        if stderr_of(got) != wanted_stderr:
            found.append(f"stderr {stderr_of(got)!r}\n      wanted {wanted_stderr!r}")
        if wanted.returncode != 0 and not found:
            found.append(f"the reference run failed (status {wanted.returncode}): "
                         f"{stderr_of(wanted)!r}")
        problems += [f"range {first}..{last}: {p}" for p in found]
    return problems


def run_refused(c, runner, base):
    first, last = RANGES[0]
    matrix = "/dev/stdin" if c["pipe"] else c["as_name"]
    missing_dir = os.path.join(base, "missing")
    refused_dir = os.path.join(base, "refused")
    lay_out(missing_dir, {"clusters.txt": CLUSTERS, **STALE})
    inputs = {"clusters.txt": CLUSTERS, **STALE}
    if not c["pipe"]:
        inputs[c["as_name"]] = source(c["fixture"])
    lay_out(refused_dir, inputs)
    wanted = runner.run_missing(["clusters.txt", MISSING, first, last], missing_dir)
    wanted.stdout = wanted.stdout.replace(MISSING.encode(), matrix.encode())
    got = runner.run(arguments(c["options"], c["at"], "clusters.txt", matrix, first, last),
                     refused_dir, stdin_file=source(c["fixture"]) if c["pipe"] else None)
    problems = compare_runs(got, wanted, read_back(refused_dir, {"clusters.txt", c["as_name"]}),
                            read_back(missing_dir, {"clusters.txt"}))
    stderr = stderr_of(got)
    for phrase in c["phrases"]:
        texts = phrase if isinstance(phrase, tuple) else (phrase,)
        if not any(text in stderr for text in texts):
            problems.append(f"stderr lacks {' or '.join(map(repr, texts))}: {stderr!r}")
    return problems


def run_case(kind, c, runner, windows):
    if windows and c.get("pipe"):
        return "skip", "needs a POSIX pipe"
    base = tempfile.mkdtemp(prefix="clustsplit_hdf5_")
    try:
        problems = (run_equal if kind == "equal" else run_refused)(c, runner, base)
    except subprocess.TimeoutExpired as e:
        problems = [f"timed out: {e.cmd}"]
    finally:
        shutil.rmtree(base)
    if not problems:
        return "pass", ""
    more = f"\n  (and {len(problems) - 1} more differences)" if len(problems) > 1 else ""
    return "fail", problems[0] + more


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--prefix", default="", help="runner put before the binary, e.g. wine")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--hdf5", action="store_true", help="the build reads HDF5 files")
    parser.add_argument("--reads", default="",
                        help="compressed formats the build reads besides gzip, e.g. xz,zstd")
    options = parser.parse_args()
    runner = Runner(os.path.abspath(options.binary), options.prefix.split())
    tally = Tally()
    if options.hdf5:
        for c in equal_cases():
            tally.add(c["name"], *run_case("equal", c, runner, options.windows))
    else:
        # A build without HDF5 refuses every fixture the first table splits.
        for c in equal_cases():
            unavailable = text("hdf5_unavailable", path=c["as_name"])
            case = refused(c["name"] + ": refused", c["fixture"], [unavailable], c["options"],
                           c["at"], as_name=c["as_name"])
            tally.add(case["name"], *run_case("refused", case, runner, options.windows))
    for c in refused_cases(options.hdf5, options.reads.split(",")):
        tally.add("refused: " + c["name"], *run_case("refused", c, runner, options.windows))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
