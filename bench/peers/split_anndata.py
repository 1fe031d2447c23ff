"""Split an .h5ad by cluster as a scanpy user would: read it with anndata,
take each cluster's cells, turn them into a DataFrame and write it.

    /usr/bin/python3 split_anndata.py CLUSTERS H5AD FIRST LAST

Same outputs as clustsplit (FIRST.txt .. LAST.txt in the current directory,
genes as rows, MT- rows left out, each cluster's cell count printed).
pandas writes X's float32 counts as 3.0 where the dense text has 3, and no
tab after the last field; the benchmark's check allows both.
"""
import sys

import anndata


def main():
    clusters_path, h5ad_path, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    cluster = {}
    with open(clusters_path) as f:
        for line in f:
            parts = line.rstrip("\r\n").split(" ")
            if len(parts) >= 2:  # R's "x" header line has no space
                cluster[parts[0]] = int(parts[1])
    adata = anndata.read_h5ad(h5ad_path)
    adata = adata[:, ~adata.var_names.str.startswith("MT-")]
    labels = adata.obs_names.map(lambda name: cluster.get(name, -1))
    for k in range(first, last + 1):
        selected = adata[labels == k]
        print(f"{k} 类有细胞数： {selected.n_obs}", flush=True)
        selected.to_df().T.to_csv(f"{k}.txt", sep="\t", index_label="gene")


if __name__ == "__main__":
    main()
