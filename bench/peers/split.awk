# One-pass split of the matrix by cluster, as a shell user would write it for
# mawk (it runs under any POSIX awk). Same inputs and outputs as clustsplit:
#
#   mawk -v first=0 -v last=19 -f split.awk CLUSTERS MATRIX
#
# writes first.txt .. last.txt into the current directory (header "gene" and
# the cluster's cells, every field followed by a tab; MT- rows left out) and
# prints each cluster's cell count.
BEGIN { FS = "\t" }

# The cluster file: "cell cluster"; lines without a space (R's "x") skipped.
NR == FNR {
  if (split($0, a, " ") >= 2) cluster[a[1]] = a[2] + 0
  next
}

# The matrix header: header field i is data field i + 1.
FNR == 1 {
  for (k = first; k <= last; k++) { head[k] = "gene\t"; cells[k] = 0 }
  for (i = 1; i <= NF; i++) {
    k = ($i in cluster) ? cluster[$i] : first - 1
    if (k >= first && k <= last) {
      head[k] = head[k] $i "\t"
      cells[k]++
    } else {
      k = first - 1
    }
    target[i + 1] = k
  }
  nf = NF + 1
  for (k = first; k <= last; k++) {
    print head[k] > (k ".txt")
    print k " 类有细胞数： " cells[k]
  }
  next
}

/^MT-/ { next }

{
  for (k = first; k <= last; k++) row[k] = $1 "\t"
  for (i = 2; i <= nf; i++) {
    k = target[i]
    if (k >= first) row[k] = row[k] $i "\t"
  }
  for (k = first; k <= last; k++) print row[k] > (k ".txt")
}
