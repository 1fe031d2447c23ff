#!/usr/bin/env python3
"""The bench plots, from the TSV tables the scripts write (matplotlib).

  plot.py clusters TSV PNG GENES CELLS MB   time against the number of clusters
  plot.py threads TSV PNG TITLE             time against the number of threads
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_rows(tsv):
    with open(tsv) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def clusters(tsv, png, genes, cells, mb):
    rows = read_rows(tsv)
    k = [int(r["clusters"]) for r in rows]
    cs = [float(r["clustsplit_s"]) for r in rows]
    cp = float(rows[0]["cp_s"])
    cut = [(int(r["clusters"]), float(r["cut_s"])) for r in rows if r["cut_s"]]
    fig, axes = plt.subplots(1, 2 if cut else 1, figsize=(12 if cut else 7, 4.5), dpi=110,
                             squeeze=False)
    for i, ax in enumerate(axes[0]):
        ax.plot(k, cs, "o-", label="clustsplit, one command")
        if i == 1:
            ax.plot([c[0] for c in cut], [c[1] for c in cut], "s--", label="GNU cut, once per cluster")
            ax.set_yscale("log")
            ax.set_title("with GNU cut (log scale)")
        else:
            ax.set_ylim(0, max(cs) * 1.15)
            ax.set_title(f"clustsplit, {genes} genes × {cells} cells ({mb} MB)")
        ax.axhline(cp, color="grey", linestyle=":", label="cp of the matrix (I/O floor)")
        ax.set_xscale("log")
        ax.set_xticks(k)
        ax.set_xticklabels([str(x) for x in k])
        ax.minorticks_off()
        ax.set_xlabel("clusters split (0..K-1)")
        ax.set_ylabel("wall time, s (median)")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(png)


def threads(tsv, png, title):
    rows = read_rows(tsv)
    n = [int(r["threads"]) for r in rows]
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for column, label, style in (("full_s", "full split", "o-"), ("single_s", "one cluster", "s-"),
                                 ("gzip_s", "full split, gzip input", "^-")):
        if column in rows[0]:
            ax.plot(n, [float(r[column]) for r in rows], style, label=label)
    for column, label, style in (("cp_s", "cp of the matrix", ":"), ("igzip_s", "igzip -dc", "-.")):
        if column in rows[0]:
            ax.axhline(float(rows[0][column]), color="grey", linestyle=style, label=label)
    ax.set_xscale("log", base=2)
    ax.set_xticks(n)
    ax.set_xticklabels([str(x) for x in n])
    ax.minorticks_off()
    ax.set_ylim(0, None)
    ax.set_xlabel("CPUs the process may use (taskset)")
    ax.set_ylabel("wall time, s (median)")
    ax.set_title(title)
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(png)


def main(argv):
    if len(argv) >= 2 and argv[1] == "clusters" and len(argv) == 7:
        clusters(*argv[2:])
    elif len(argv) >= 2 and argv[1] == "threads" and len(argv) == 5:
        threads(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
