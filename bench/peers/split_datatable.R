# Split the matrix by cluster with R's data.table, as an R user would.
#
#   Rscript split_datatable.R CLUSTERS MATRIX FIRST LAST
#
# Same inputs and outputs as clustsplit (FIRST.txt .. LAST.txt in the current
# directory, MT- rows left out, each cluster's cell count printed); fwrite
# writes no tab after the last field, which the benchmark's check allows.
# data.table's own R_DATATABLE_NUM_THREADS sets its threads (default: half
# the logical CPUs).
suppressPackageStartupMessages(library(data.table))
args <- commandArgs(trailingOnly = TRUE)
first <- as.integer(args[3])
last <- as.integer(args[4])

lines <- readLines(args[1])
parts <- strsplit(lines, " ", fixed = TRUE)
parts <- parts[lengths(parts) >= 2]  # R's "x" header line has no space
cluster <- setNames(as.integer(vapply(parts, `[`, "", 2)), vapply(parts, `[`, "", 1))

# The header has one field fewer than the rows, so fread would take it for
# a preamble and skip it: read the cell names apart and the rows after them.
header <- strsplit(readLines(args[2], n = 1), "\t", fixed = TRUE)[[1]]
dt <- fread(args[2], sep = "\t", header = FALSE, skip = 1)
setnames(dt, c("gene", header))
dt <- dt[!startsWith(gene, "MT-")]
cells <- names(dt)[-1]
for (k in first:last) {
  selected <- cells[!is.na(cluster[cells]) & cluster[cells] == k]
  cat(k, " 类有细胞数： ", length(selected), "\n", sep = "")
  fwrite(dt[, c("gene", selected), with = FALSE], paste0(k, ".txt"), sep = "\t")
}
