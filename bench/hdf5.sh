#!/usr/bin/env bash
# The Cell Ranger folder as HDF5: its Cell Ranger 3 .h5 and its .h5ad, each
# split (clusters 0..K-1, and cluster 0 alone) against the same split of the
# folder in alternating runs, with peak memory against the bound of 12 bytes
# per kept stored value plus 64 MiB and every output checked against the
# folder's; then the peers, once each: anndata (read_h5ad, to_df, to_csv per
# cluster) on the .h5ad and Seurat (Read10X_h5, as.matrix, fwrite per
# cluster) on the .h5. Writes bench/results/hdf5.md.
#
#   bench/hdf5.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# DIR as for cellranger.sh; the folder's filtered_feature_bc_matrix.h5 and
# .h5ad are made beside it by to_hdf5.py when missing (Debian's python3-h5py,
# python3-anndata and python3-scipy). N (default 5, at least 5) runs of each
# side of a comparison. The R peer needs r-cran-seurat, r-cran-hdf5r and
# r-cran-data.table; without them its line says so.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

folder_bench_setup hdf5 --runs 5 "$@"
[ "$runs" -ge 5 ] || die "--runs $runs: at least 5 runs of each side"
python=/usr/bin/python3
"$python" -c 'import h5py, anndata, scipy' 2>/dev/null ||
  die "$python lacks h5py, anndata or scipy: apt-get install -y python3-h5py python3-anndata python3-scipy"
h5="$folder.h5"
h5ad="$folder.h5ad"
if [ ! -f "$h5" ] || [ ! -f "$h5ad" ]; then
  "$python" "$bench_dir/to_hdf5.py" "$folder" "$h5" "$h5ad" >/dev/null || die "to_hdf5.py failed"
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The stored values of the .h5, and those of cluster 0's cells.
read -r stored kept_one < <("$python" - "$h5" "$data/clusters.txt" <<'EOF'
import sys
import h5py
import numpy as np
with open(sys.argv[2]) as f:
    zero = {p[0] for p in (line.split() for line in f) if len(p) >= 2 and p[1] == "0"}
with h5py.File(sys.argv[1], "r") as f:
    m = f["matrix"]
    indptr = m["indptr"][:]
    kept = np.array([b.decode() in zero for b in m["barcodes"][:]])
    print(m["data"].shape[0], int(np.diff(indptr)[kept].sum()))
EOF
)

# compare NAME FILE FIRST LAST: the split of FILE against the same split of
# the folder, alternating, each output checked; adds its rows to rows and
# memory_rows, and sets NAME_s and NAME_kib, the HDF5 side's median and
# peak.
rows=() memory_rows=() missed=()
compare() {
  local name="$1" file="$2" first="$3" last_k="$4" kept
  local folder_cmd=("$snap" "$data/clusters.txt" "$folder" "$first" "$last_k")
  local file_cmd=("$snap" "$data/clusters.txt" "$file" "$first" "$last_k")
  alternating_runs "$runs" "$work/folder_$name" folder_cmd "$work/$name" file_cmd
  same_files "$name" "folder_$name" "$first" "$last_k"
  printf -v "${name}_s" '%s' "$ALT_B"
  printf -v "${name}_kib" '%s' "$ALT_B_KIB"
  local met=no
  awk -v r="$ALT_RATIO" 'BEGIN { exit !(r <= 1.5) }' && met=yes
  [ "$met" = yes ] || missed+=("$(basename "$file") $first..$last_k at ${ALT_RATIO}× the folder")
  local what="clusters $first..$last_k"
  [ "$first" = "$last_k" ] && what="cluster $first"
  rows+=("| $(basename "$file"), $what | $ALT_A ($ALT_A_RANGE) | $ALT_B ($ALT_B_RANGE) | $ALT_RATIO× ($ALT_SPREAD) | $met |")
  kept=$stored
  [ "$first" = "$last_k" ] && kept=$kept_one
  local bound
  bound=$(bound_kib "$kept")
  memory_rows+=("| $(basename "$file"), $what | $kept | $(mib "$bound") | $(mib "$ALT_A_KIB") | $(mib "$ALT_B_KIB") | $(ratio "$ALT_B_KIB" "$bound") |")
}

compare h5 "$h5" 0 "$last"
compare h5ad "$h5ad" 0 "$last"
compare h5_one "$h5" 0 0
compare h5ad_one "$h5ad" 0 0

# pandas writes X's float32 counts as 3.0 where the dense text has 3: the
# values (every field but the gene's, every line but the header) read back
# as clustsplit writes them, with the tab at the end.
pandas_floats_as_written() {
  "$(command -v mawk || command -v awk)" -F'\t' -v OFS='\t' '
    NR > 1 { for (f = 2; f <= NF; f++) if ($f ~ /^-?[0-9]+\.0$/) $f = substr($f, 1, length($f) - 2) }
    { print $0 "\t" }'
}

# peer_line NAME LABEL CLUSTSPLIT_S CHECK_AGAINST FILTER CMD...: one run of
# a peer, its outputs checked against clustsplit's run CHECK_AGAINST through
# FILTER (see same_peer_files); prints the table's row.
peer_line() {
  local name="$1" label="$2" ours="$3" against="$4" filter="$5"
  shift 5
  timed_runs_or_die 1 "$work/$name" "$@"
  same_peer_files "$name" "$against" 0 "$last" "$filter"
  local times met=no
  times=$(ratio "$RUN_MEDIAN" "$ours")
  awk -v r="$times" 'BEGIN { exit !(r >= 20) }' && met=yes
  [ "$met" = yes ] || note "target missed: $label at ${times}× clustsplit"
  echo "| $label | $RUN_MEDIAN | $ours | $times× | $met | $(mib "$RUN_KIB") |"
}

python_line=$(peer_line python "Python: anndata.read_h5ad, to_df, to_csv per cluster (.h5ad)" \
  "$h5ad_s" h5ad pandas_floats_as_written "$python" "$bench_dir/peers/split_anndata.py" "$data/clusters.txt" "$h5ad" 0 "$last")
r_line="| R: Seurat::Read10X_h5, as.matrix, fwrite per cluster (.h5) | (not run: R with Seurat, hdf5r and data.table is missing) | | | | |"
if command -v Rscript >/dev/null && Rscript -e 'library(Seurat); library(hdf5r); library(data.table)' >/dev/null 2>&1; then
  r_line=$(peer_line r "R: Seurat::Read10X_h5, as.matrix, fwrite per cluster (.h5)" \
    "$h5_s" h5 add_tab Rscript "$bench_dir/peers/split_seurat_h5.R" "$data/clusters.txt" "$h5" 0 "$last")
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# How the files store the values, for the report.
layout=$("$python" - "$h5" "$h5ad" <<'EOF'
import sys
import h5py
out = []
for path, name in ((sys.argv[1], "matrix/data"), (sys.argv[2], "X/data")):
    with h5py.File(path, "r") as f:
        d = f[name]
        how = f"{d.compression} level {d.compression_opts}" if d.compression else "not compressed"
        out.append(f"`{name}` {d.dtype}, chunks of {d.chunks[0]}, {how}{', shuffled' if d.shuffle else ''}")
print("; ".join(out))
EOF
)

report="$bench_dir/results/hdf5.md"
{
  echo "# HDF5 matrices"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine); the machine is shared with other work"
  echo "(builds on it use at most -j8; load average $load_before before, $load_after after)."
  echo "clustsplit: $(describe_binary "$snap" "$bin")."
  echo "Data: the folder of \`make_cellranger.sh\` ($stored stored values, counts) written by"
  echo "\`to_hdf5.py\` as \`$(basename "$h5")\` ($(du -m "$h5" | cut -f1) MB, Cell Ranger 3's layout) and"
  echo "\`$(basename "$h5ad")\` ($(du -m "$h5ad" | cut -f1) MB, anndata's write_h5ad, CSR float32): $layout."
  echo
  echo "Each HDF5 split against the same split of the folder, $runs runs of each taken in turn"
  echo "(folder, HDF5, folder, HDF5, ...): median wall seconds (fastest-slowest), the ratio of the"
  echo "medians and, in brackets, the lowest and highest ratio of an HDF5 run to the folder run"
  echo "before it. Target: at most 1.5× the folder."
  echo
  echo "| run | folder s | HDF5 s | ratio | ≤ 1.5× |"
  echo "|---|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Peak memory (GNU time's maximum resident set) against 12 bytes per kept stored value plus 64 MiB:"
  echo
  echo "| run | values kept | bound MiB | folder peak MiB | HDF5 peak MiB | HDF5 peak ÷ bound |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${memory_rows[@]}"
  echo
  echo "The peers, one run each of clusters 0..$last, against clustsplit's median on the same file."
  echo "Target: at least 20× clustsplit's time."
  echo
  echo "| peer | wall s | clustsplit s | ratio | ≥ 20× | peak MiB |"
  echo "|---|---:|---:|---:|---|---:|"
  echo "$python_line"
  echo "$r_line"
  echo
  echo "Targets: each HDF5 split at most 1.5× the folder's, $(if [ ${#missed[@]} -eq 0 ]; then echo met; else echo "missed by $(IFS=';'; echo "${missed[*]}" | sed 's/;/, /g')"; fi);"
  peers_missed=$(printf '%s\n' "$python_line" "$r_line" | awk -F' [|] ' '$5 == "no" { sub(/^[|] /, "", $1); print $1 }' | paste -sd';' | sed 's/;/; /g')
  echo "the peers at least 20× slower, $(if [ -z "$peers_missed" ]; then echo met; else echo "missed by $peers_missed"; fi)."
  echo
  echo "Every output file and count line of the .h5 and the .h5ad is byte for byte the folder's"
  echo "(the peers' with a tab added at each line's end, which pandas and fwrite do not write, and"
  echo "pandas' 3.0 read as 3: it writes X's float32 counts so)."
} >"$report"
cat "$report"
