# Split a Cell Ranger folder by cluster in R, as a user without clustsplit
# would: read the sparse matrix, densify it, write each cluster with
# data.table's fwrite.
#
#   Rscript split_cellranger.R CLUSTERS FOLDER FIRST LAST
#
# FOLDER holds matrix.mtx.gz, barcodes.tsv.gz and features.tsv.gz. Same
# outputs as clustsplit (FIRST.txt .. LAST.txt, MT- rows left out, each
# cluster's cell count printed); fwrite writes no tab after the last field.
suppressPackageStartupMessages({
  library(Matrix)
  library(data.table)
})
args <- commandArgs(trailingOnly = TRUE)
first <- as.integer(args[3])
last <- as.integer(args[4])

lines <- readLines(args[1])
parts <- strsplit(lines, " ", fixed = TRUE)
parts <- parts[lengths(parts) >= 2]
cluster <- setNames(as.integer(vapply(parts, `[`, "", 2)), vapply(parts, `[`, "", 1))

folder <- args[2]
counts <- as.matrix(readMM(file.path(folder, "matrix.mtx.gz")))
barcodes <- readLines(file.path(folder, "barcodes.tsv.gz"))
features <- strsplit(readLines(file.path(folder, "features.tsv.gz")), "\t", fixed = TRUE)
genes <- vapply(features, function(f) f[min(2, length(f))], "")
rows <- !startsWith(genes, "MT-")
for (k in first:last) {
  selected <- which(!is.na(cluster[barcodes]) & cluster[barcodes] == k)
  cat(k, " 类有细胞数： ", length(selected), "\n", sep = "")
  out <- data.table(gene = genes[rows], counts[rows, selected, drop = FALSE])
  setnames(out, c("gene", barcodes[selected]))
  fwrite(out, paste0(k, ".txt"), sep = "\t")
}
