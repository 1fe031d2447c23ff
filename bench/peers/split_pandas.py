"""Split the matrix by cluster with pandas, as a Python user would.

    /usr/bin/python3 split_pandas.py CLUSTERS MATRIX FIRST LAST

Same inputs and outputs as clustsplit (FIRST.txt .. LAST.txt in the current
directory, MT- rows left out, each cluster's cell count printed); pandas
writes no tab after the last field, which the benchmark's check allows.
"""
import sys

import pandas as pd


def main():
    clusters_path, matrix_path, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    cluster = {}
    with open(clusters_path) as f:
        for line in f:
            parts = line.rstrip("\r\n").split(" ")
            if len(parts) >= 2:  # R's "x" header line has no space
                cluster[parts[0]] = int(parts[1])
    # The header has one field fewer than the rows: pandas takes the first
    # column as the index.
    df = pd.read_csv(matrix_path, sep="\t")
    df = df[~df.index.astype(str).str.startswith("MT-")]
    for k in range(first, last + 1):
        cells = [c for c in df.columns if cluster.get(c) == k]
        print(f"{k} 类有细胞数： {len(cells)}", flush=True)
        df[cells].to_csv(f"{k}.txt", sep="\t", index_label="gene")


if __name__ == "__main__":
    main()
