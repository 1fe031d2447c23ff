# Split a Cell Ranger .h5 by cluster in R, as a Seurat user would: read it
# with Read10X_h5, densify it, write each cluster with data.table's fwrite.
#
#   Rscript split_seurat_h5.R CLUSTERS H5 FIRST LAST
#
# Same outputs as clustsplit (FIRST.txt .. LAST.txt, MT- rows left out, each
# cluster's cell count printed); fwrite writes no tab after the last field.
suppressPackageStartupMessages({
  library(Seurat)
  library(data.table)
})
args <- commandArgs(trailingOnly = TRUE)
first <- as.integer(args[3])
last <- as.integer(args[4])

lines <- readLines(args[1])
parts <- strsplit(lines, " ", fixed = TRUE)
parts <- parts[lengths(parts) >= 2]
cluster <- setNames(as.integer(vapply(parts, `[`, "", 2)), vapply(parts, `[`, "", 1))

counts <- Read10X_h5(args[2])
barcodes <- colnames(counts)
genes <- rownames(counts)
counts <- as.matrix(counts)
rows <- !startsWith(genes, "MT-")
for (k in first:last) {
  selected <- which(!is.na(cluster[barcodes]) & cluster[barcodes] == k)
  cat(k, " 类有细胞数： ", length(selected), "\n", sep = "")
  out <- data.table(gene = genes[rows], counts[rows, selected, drop = FALSE])
  setnames(out, c("gene", barcodes[selected]))
  fwrite(out, paste0(k, ".txt"), sep = "\t")
}
