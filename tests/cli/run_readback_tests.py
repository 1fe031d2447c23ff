#!/usr/bin/env python3
"""The text outputs read back with the README's own lines.

    run_readback_tests.py --binary build/clustsplit

fixtures/pbmc_small is split with the default format, --format tsv, --gzip,
--format tsv --gzip (also from its Cell Ranger folder) and --sum, and every
output is read back by R's read.delim, data.table's fread, Seurat's
CreateSeuratObject, pandas' read_csv and anndata, each with exactly the
lines of the README's "Reading the outputs in R and Python" (the test first
checks that the README holds them). What each reads must be the cluster's
subset of the dense matrix: its cells, its genes in order with MT- genes left
out, its values; the sums must be pandas' groupby sums. Then the README's
lines writing the inputs from Seurat are run on an object made from the
fixture, and the split of what they write must be that of the fixture. A
reader missing here is skipped with a line saying so; CI installs them all.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from harness import Tally, python_with

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
PBMC = os.path.join(HERE, "fixtures", "pbmc_small")
CLUSTERS = os.path.join(PBMC, "clusters.txt")
CELL_RANGER = os.path.join(PBMC, "filtered_feature_bc_matrix")
FIRST, LAST = 0, 3  # cluster 3 has no cell

# The README's lines, each set leaving what it read in the variable named.
# "3.txt" and the like are replaced by each output's path.
R_READERS = {
    "txt": [
        ("read.delim", "m", """m <- read.delim("3.txt", row.names = 1, check.names = FALSE)
m <- as.matrix(m[, -ncol(m), drop = FALSE])"""),
        ("fread", "m", """library(data.table)
dt <- fread("3.txt", header = TRUE)
m <- as.matrix(dt[, -ncol(dt), with = FALSE], rownames = 1)"""),
    ],
    "tsv": [
        ("read.delim", "m",
         """m <- as.matrix(read.delim("3.tsv", row.names = 1, check.names = FALSE))"""),
        ("fread", "m", """m <- as.matrix(data.table::fread("3.tsv", header = TRUE), rownames = 1)"""),
    ],
    "sum": [
        ("read.delim", "counts",
         """counts <- as.matrix(read.delim("pseudobulk.tsv", row.names = 1, check.names = FALSE))"""
         ),
        ("fread", "counts",
         """counts <- as.matrix(data.table::fread("pseudobulk.tsv", header = TRUE), rownames = 1)"""
         ),
    ],
}
R_SEURAT = ("CreateSeuratObject", """library(Seurat)
obj <- CreateSeuratObject(counts = m)""")
PY_READERS = {
    "txt": ("read_csv", "df", """import pandas as pd
df = pd.read_csv("3.txt", sep="\\t", index_col=0).iloc[:, :-1]"""),
    "tsv": ("read_csv", "df", """import pandas as pd
df = pd.read_csv("3.tsv", sep="\\t", index_col=0)"""),
    "sum": ("read_csv", "counts", """import pandas as pd
counts = pd.read_csv("pseudobulk.tsv", sep="\\t", index_col=0)"""),
}
PY_ANNDATA = ("anndata", """import pandas as pd, anndata as ad
adata = ad.AnnData(df.T)""")

# The README's lines writing the inputs from Seurat.
R_WRITE = """labels <- Idents(obj)
write.table(data.frame(cell = names(labels), cluster = as.integer(labels) - 1),
            "clusters.txt", sep = " ", quote = FALSE, row.names = FALSE, col.names = FALSE)
write.table(data.frame(cluster = seq_along(levels(labels)) - 1, label = levels(labels)),
            "clusters_key.tsv", sep = "\\t", quote = FALSE, row.names = FALSE)
counts <- as.matrix(GetAssayData(obj, slot = "counts"))"""
R_WRITE_MATRIX = """write.table(counts, "matrix.txt", sep = "\\t", quote = FALSE, col.names = NA)"""

# (name, options, matrix: "variant" or the Cell Ranger folder, suffix, kind)
CASES = (
    ("N.txt", [], "variant", ".txt", "txt"),
    ("--format tsv", ["--format", "tsv"], "variant", ".tsv", "tsv"),
    ("--gzip", ["--gzip"], "variant", ".txt.gz", "txt"),
    ("--format tsv --gzip", ["--format", "tsv", "--gzip"], "variant", ".tsv.gz", "tsv"),
    ("--format tsv from a Cell Ranger folder", ["--format", "tsv"], CELL_RANGER, ".tsv", "tsv"),
    ("--sum", ["--sum"], "variant", "pseudobulk.tsv", "sum"),
)

# Compares what R read with the expected table (first line the columns, then
# a row name and its values a line, tab-separated) and prints ok or FAIL.
R_COMPARE = r"""
expected_table <- function(path) {
  lines <- readLines(path, encoding = "UTF-8")
  columns <- strsplit(lines[1], "\t", fixed = TRUE)[[1]][-1]
  fields <- strsplit(lines[-1], "\t", fixed = TRUE)
  rows <- vapply(fields, `[`, "", 1)
  values <- matrix(as.numeric(unlist(lapply(fields, `[`, -1))), nrow = length(rows),
                   byrow = TRUE)
  list(columns = columns, rows = rows, values = values)
}
same_as <- function(got, path) {
  want <- expected_table(path)
  problems <- character()
  if (!identical(as.character(colnames(got)), want$columns)) problems <- c(problems, "columns differ")
  if (!identical(as.character(rownames(got)), want$rows)) problems <- c(problems, "rows differ")
  if (!identical(as.integer(dim(got)), c(length(want$rows), length(want$columns))) ||
      any(as.matrix(got) != want$values)) {
    problems <- c(problems, paste("values differ, dim", paste(dim(got), collapse = "x")))
  }
  problems
}
"""

PY_COMPARE = r"""
import sys, warnings
import numpy as np
warnings.simplefilter("ignore")

def expected_table(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    columns = lines[0].split("\t")[1:]
    fields = [line.split("\t") for line in lines[1:]]
    values = np.array([[float(v) for v in r[1:]] for r in fields]).reshape(len(fields), len(columns))
    return columns, [r[0] for r in fields], values

def problems(rows, columns, values, path):
    want_columns, want_rows, want_values = expected_table(path)
    found = []
    if [str(c) for c in columns] != want_columns:
        found.append("columns differ")
    if [str(r) for r in rows] != want_rows:
        found.append("rows differ")
    values = np.asarray(values, dtype=float)
    if values.shape != want_values.shape or not np.array_equal(values, want_values):
        found.append(f"values differ, shape {values.shape}")
    return found
"""


def run(args, argv, cwd):
    return subprocess.run([args.binary] + argv, cwd=cwd, capture_output=True)


def r_with(package):
    if shutil.which("Rscript") is None:
        return False
    probe = subprocess.run(["Rscript", "-e", f"suppressMessages(library({package}))"],
                           capture_output=True)
    return probe.returncode == 0


def read_dense(path):
    """The dense text matrix: its cells, and its gene rows as (name, values)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:-1]
    cells = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:]]
    return cells, [(r[0], r[1:]) for r in rows]


def write_variant(work):
    """The fixture's matrix with a mitochondrial gene and a decimal value,
    which every reader must see left out and read as it is."""
    cells, rows = read_dense(os.path.join(PBMC, "matrix.txt"))
    rows[2] = ("MT-CO1", rows[2][1])
    rows[5] = (rows[5][0], ["2.5"] + rows[5][1][1:])
    path = os.path.join(work, "matrix.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(cells) + "\n")
        for name, values in rows:
            f.write(name + "\t" + "\t".join(values) + "\n")
    return path


def cluster_cells():
    cluster_of = {}
    with open(CLUSTERS, encoding="utf-8") as f:
        for line in f:
            cell, cluster = line.split()[:2]
            cluster_of[cell] = int(cluster)
    return cluster_of


def write_expected(path, columns, rows):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(["gene"] + columns) + "\n")
        for name, values in rows:
            f.write("\t".join([name] + values) + "\n")


def expected_subsets(dense, work):
    """Writes each cluster's subset of |dense| and the sums; returns their paths."""
    cells, rows = read_dense(dense)
    rows = [(name, values) for name, values in rows if not name.startswith("MT-")]
    cluster_of = cluster_cells()
    paths = {}
    sums = []
    for cluster in range(FIRST, LAST + 1):
        picked = [i for i, cell in enumerate(cells) if cluster_of.get(cell) == cluster]
        path = os.path.join(work, f"expected_{cluster}.tsv")
        write_expected(path, [cells[i] for i in picked],
                       [(name, [values[i] for i in picked]) for name, values in rows])
        paths[cluster] = path
        sums.append([repr(sum(float(values[i]) for i in picked)) for _, values in rows])
    path = os.path.join(work, "expected_sums.tsv")
    write_expected(path, [str(c) for c in range(FIRST, LAST + 1)],
                   [(name, [s[k] for s in sums]) for k, (name, _) in enumerate(rows)])
    paths["sum"] = path
    return paths


def in_readme(snippets, tally):
    readme = open(README, encoding="utf-8").read()
    missing = [line for snippet in snippets for line in snippet.split("\n") if line not in readme]
    tally.add("the README holds the lines read with", "fail" if missing else "pass",
              "not in README.md: " + "; ".join(missing))


def r_script(pairs, kind, seurat):
    """An R script reading each (output, expected) pair with the README's lines."""
    script = [R_COMPARE]
    for output, expected, label in pairs:
        for reader, variable, lines in R_READERS[kind]:
            code = lines.replace("3.txt", output).replace("3.tsv", output).replace(
                "pseudobulk.tsv", output)
            script.append(f"""outcome <- tryCatch({{
  suppressMessages({{ {code} }})
  problems <- same_as({variable}, "{expected}")
  if (length(problems) == 0) "ok" else paste("FAIL", paste(problems, collapse = "; "))
}}, error = function(e) paste("FAIL", conditionMessage(e)))
cat(outcome, "{reader}", "{label}", "\\n")""")
            if seurat and kind == "tsv" and reader == "read.delim" and label != "3":
                script.append(f"""outcome <- tryCatch({{
  suppressWarnings(suppressMessages({{ {code}
  {R_SEURAT[1]} }}))
  problems <- same_as(GetAssayData(obj, slot = "counts"), "{expected}")
  if (length(problems) == 0) "ok" else paste("FAIL", paste(problems, collapse = "; "))
}}, error = function(e) paste("FAIL", conditionMessage(e)))
cat(outcome, "{R_SEURAT[0]}", "{label}", "\\n")""")
    return "\n".join(script)


def py_script(pairs, kind, dense):
    reader, variable, lines = PY_READERS[kind]
    script = [PY_COMPARE]
    for output, expected, label in pairs:
        code = lines.replace("3.txt", output).replace("3.tsv", output).replace(
            "pseudobulk.tsv", output)
        script.append(f"""try:
{indent(code)}
    found = problems({variable}.index, {variable}.columns, {variable}.to_numpy(), {expected!r})
    print("ok" if not found else "FAIL " + "; ".join(found), {reader!r}, {label!r})
except Exception as e:
    print("FAIL", repr(e), {reader!r}, {label!r})""")
        if kind == "tsv":
            script.append(f"""try:
{indent(PY_ANNDATA[1])}
    found = problems(adata.var_names, adata.obs_names, adata.X.T, {expected!r})
    print("ok" if not found else "FAIL " + "; ".join(found), "anndata", {label!r})
except Exception as e:
    print("FAIL", repr(e), "anndata", {label!r})""")
        if kind == "sum":
            # pandas' own groupby of the dense matrix, MT- genes left out.
            script.append(f"""try:
    m = pd.read_csv({dense!r}, sep="\\t", index_col=0)
    m = m[~m.index.str.startswith("MT-")]
    clusters = pd.read_csv({CLUSTERS!r}, sep=" ", header=None, index_col=0)[1]
    groupby = m.T.groupby(clusters.reindex(m.columns)).sum().T
    groupby = groupby.reindex(columns=range({FIRST}, {LAST + 1}), fill_value=0)
    got = counts.to_numpy(dtype=float)
    ok = (list(counts.index) == list(groupby.index) and got.shape == groupby.shape and
          np.array_equal(got, groupby.to_numpy(dtype=float)))
    print("ok" if ok else "FAIL differs from pandas' groupby sums", "groupby", {label!r})
except Exception as e:
    print("FAIL", repr(e), "groupby", {label!r})""")
    return "\n".join(script)


def indent(code):
    return "\n".join("    " + line for line in code.split("\n"))


def tally_lines(tally, case, reader, out):
    lines = [line for line in out.stdout.splitlines() if line.startswith(("ok", "FAIL"))]
    bad = [line for line in lines if not line.startswith("ok")]
    if out.returncode != 0 or bad or not lines:
        tally.add(f"{case}: {reader}", "fail", "\n  ".join(bad) or out.stderr[-800:])
    else:
        tally.add(f"{case}: {reader} ({len(lines)} reads)", "pass")


def test_outputs(args, tally, work, readers):
    dense = write_variant(work)
    expected = {}
    os.makedirs(os.path.join(work, "exp_variant"))
    os.makedirs(os.path.join(work, "exp_folder"))
    expected["variant"] = expected_subsets(dense, os.path.join(work, "exp_variant"))
    expected[CELL_RANGER] = expected_subsets(os.path.join(PBMC, "matrix.txt"),
                                             os.path.join(work, "exp_folder"))
    for number, (case, options, matrix, suffix, kind) in enumerate(CASES):
        out_dir = os.path.join(work, f"case{number}")
        os.makedirs(out_dir)
        got = run(args, options + [CLUSTERS, dense if matrix == "variant" else matrix,
                                   str(FIRST), str(LAST)], out_dir)
        if got.returncode != 0:
            tally.add(f"{case}: split", "fail", f"status {got.returncode}, {got.stderr!r}")
            continue
        if kind == "sum":
            pairs = [(os.path.join(out_dir, suffix), expected[matrix]["sum"], "pseudobulk")]
        else:
            pairs = [(os.path.join(out_dir, f"{c}{suffix}"), expected[matrix][c], str(c))
                     for c in range(FIRST, LAST + 1)]
        if readers["R"]:
            out = subprocess.run(["Rscript", "-e", r_script(pairs, kind, readers["Seurat"])],
                                 capture_output=True, text=True)
            tally_lines(tally, case, "R", out)
        if readers["pandas"]:
            out = subprocess.run([readers["pandas"], "-c", py_script(pairs, kind, dense)],
                                 capture_output=True, text=True)
            tally_lines(tally, case, "pandas", out)


def test_seurat_writes(args, tally, work):
    """The README's Seurat lines write inputs that split as the fixture does."""
    script = f"""suppressMessages(library(Seurat))
m <- as.matrix(read.delim({os.path.join(PBMC, "matrix.txt")!r}, check.names = FALSE))
clusters <- read.table({CLUSTERS!r}, sep = " ", row.names = 1)
obj <- CreateSeuratObject(counts = m)
Idents(obj) <- factor(clusters[colnames(obj), 1])
suppressWarnings({{
{R_WRITE}
}})
{R_WRITE_MATRIX}
"""
    written = os.path.join(work, "seurat")
    fixture = os.path.join(work, "fixture")
    os.makedirs(written)
    os.makedirs(fixture)
    out = subprocess.run(["Rscript", "-e", script], cwd=written, capture_output=True, text=True)
    if out.returncode != 0:
        tally.add("Seurat writes the inputs", "fail", out.stderr[-800:])
        return
    range_ = [str(FIRST), str(LAST - 1)]
    mine = run(args, ["clusters.txt", "matrix.txt"] + range_, written)
    theirs = run(args, [CLUSTERS, os.path.join(PBMC, "matrix.txt")] + range_, fixture)
    same = mine.returncode == 0 and mine.stdout == theirs.stdout and all(
        open(os.path.join(written, f"{c}.txt"), "rb").read() == open(
            os.path.join(fixture, f"{c}.txt"), "rb").read() for c in range(FIRST, LAST))
    tally.add("Seurat writes the inputs: the split is the fixture's", "pass" if same else "fail",
              f"status {mine.returncode}, stdout {mine.stdout!r}, stderr {mine.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)

    tally = Tally()
    snippets = [lines for readers in R_READERS.values() for _, _, lines in readers]
    snippets += [R_SEURAT[1], PY_ANNDATA[1], R_WRITE, R_WRITE_MATRIX]
    snippets += [lines for _, _, lines in PY_READERS.values()]
    in_readme(snippets, tally)

    readers = {
        "R": r_with("data.table"),
        "Seurat": r_with("Seurat"),
        "pandas": python_with(["pandas", "numpy", "anndata"]),
    }
    for name, missing in (("R with data.table", not readers["R"]),
                          ("Seurat", not readers["Seurat"]),
                          ("a Python with pandas and anndata", not readers["pandas"])):
        if missing:
            print(f"note: {name} is not installed; its read-back checks are skipped")
            tally.add(f"read back by {name}", "skip", f"{name} is not installed here")
    with tempfile.TemporaryDirectory() as work:
        test_outputs(args, tally, work, readers)
        if readers["Seurat"]:
            test_seurat_writes(args, tally, work)
        else:
            tally.add("Seurat writes the inputs", "skip", "Seurat is not installed here")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
