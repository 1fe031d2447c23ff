"""The bench's Cell Ranger folder as the two HDF5 files users get it in.

    /usr/bin/python3 to_hdf5.py FOLDER [H5 [H5AD]]

FOLDER is filtered_feature_bc_matrix/ (matrix.mtx.gz, barcodes.tsv.gz,
features.tsv.gz, as make_cellranger.sh writes it). Writes, beside it by
default:

- FOLDER.h5: Cell Ranger 3's feature-barcode matrix as Cell Ranger writes
  it: group /matrix with barcodes, data (int32), indices and indptr (int64),
  shape (int32: genes, cells) and features/{id,name,feature_type,genome},
  fixed-length strings, every dataset chunked (80000 values), shuffled and
  gzip-compressed;
- FOLDER.h5ad: the same counts through anndata's write_h5ad, X a CSR
  matrix of float32 (cells by genes), obs indexed by barcode, var by gene
  name with gene_ids and feature_types beside.

Each file is written under a temporary name and renamed, so an interrupted
run leaves none half-written.
"""
import gzip
import os
import sys

import anndata
import h5py
import numpy as np
import pandas as pd
import scipy.sparse as sp

CHUNK = 80000


def read_folder(folder):
    with gzip.open(os.path.join(folder, "barcodes.tsv.gz"), "rt") as f:
        barcodes = [line.rstrip("\n") for line in f]
    features = pd.read_csv(os.path.join(folder, "features.tsv.gz"), sep="\t", header=None,
                           dtype=str, keep_default_na=False)
    ids, names = features[0].tolist(), features[1].tolist()
    types = features[2].tolist() if features.shape[1] > 2 else ["Gene Expression"] * len(ids)
    # The size line is the first one that is not a comment; read it, then the
    # entries after it.
    with gzip.open(os.path.join(folder, "matrix.mtx.gz"), "rt") as f:
        skip = 0
        for line in f:
            skip += 1
            if not line.startswith("%"):
                genes, cells, _ = (int(x) for x in line.split())
                break
    entries = pd.read_csv(os.path.join(folder, "matrix.mtx.gz"), sep=" ", header=None,
                          skiprows=skip, dtype={0: np.int64, 1: np.int64, 2: np.int64})
    counts = sp.csc_matrix(
        (entries[2].to_numpy(), (entries[0].to_numpy() - 1, entries[1].to_numpy() - 1)),
        shape=(genes, cells))
    counts.sort_indices()
    assert len(barcodes) == cells and len(ids) == genes
    return barcodes, ids, names, types, counts


def fixed(texts):
    return np.array([t.encode() for t in texts], dtype="S")


def write_cellranger_h5(path, barcodes, ids, names, types, counts):
    def dataset(group, name, values):
        values = np.asarray(values)
        group.create_dataset(name, data=values, chunks=(min(CHUNK, max(1, len(values))),),
                             maxshape=(None,), compression="gzip", shuffle=True)

    with h5py.File(path, "w") as f:
        f.attrs["filetype"] = np.bytes_("matrix")
        f.attrs["version"] = np.int64(2)
        m = f.create_group("matrix")
        dataset(m, "barcodes", fixed(barcodes))
        dataset(m, "data", counts.data.astype(np.int32))
        dataset(m, "indices", counts.indices.astype(np.int64))
        dataset(m, "indptr", counts.indptr.astype(np.int64))
        dataset(m, "shape", np.array(counts.shape, dtype=np.int32))
        features = m.create_group("features")
        dataset(features, "id", fixed(ids))
        dataset(features, "name", fixed(names))
        dataset(features, "feature_type", fixed(types))
        dataset(features, "genome", fixed(["GRCh38"] * len(ids)))
        dataset(features, "_all_tag_keys", fixed(["genome"]))


def write_h5ad(path, barcodes, ids, names, types, counts):
    x = sp.csr_matrix(counts.T.astype(np.float32))
    adata = anndata.AnnData(
        X=x,
        obs=pd.DataFrame(index=pd.Index(barcodes, name=None)),
        var=pd.DataFrame({"gene_ids": ids, "feature_types": types},
                         index=pd.Index(names, name=None)),
    )
    adata.write_h5ad(path)


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) >= 2 else 2)
    folder = sys.argv[1].rstrip("/")
    h5 = sys.argv[2] if len(sys.argv) > 2 else folder + ".h5"
    h5ad = sys.argv[3] if len(sys.argv) > 3 else folder + ".h5ad"
    parts = read_folder(folder)
    for path, write in ((h5, write_cellranger_h5), (h5ad, write_h5ad)):
        if os.path.exists(path):
            continue
        stem, suffix = os.path.splitext(path)
        temporary = stem + ".partial" + suffix
        write(temporary, *parts)
        os.replace(temporary, path)
        print(path)


if __name__ == "__main__":
    main()
