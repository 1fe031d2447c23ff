#!/usr/bin/env bash
# An atlas-like Cell Ranger folder, 20,000 genes × 30,000 cells with about
# 45 million stored counts, split as users split one: every cluster as
# text, every cluster as --format mtx, and one cluster; with the time and
# the peak memory of each against the bound of 12 bytes per kept stored
# value plus 64 MiB. Then the same three runs under --memory 128M, when the
# binary has the option: their outputs byte for byte the unbudgeted ones,
# their peaks against the budget (plus 64 MiB for the text) and their time
# against the unbudgeted runs, taken in turn with them. Writes
# bench/results/atlas.md.
#
#   bench/atlas.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#                  [--million] [--million-cells N] [--million-per-cell N]
#                  [--million-data DIR]
#
# DIR (default bench/data/atlas) is made when missing: generate_data.sh
# writes the dense matrix (about 1.2 GB, 92.5% zeros) and make_cellranger.sh
# the folder beside it, which takes a few minutes once.
#
# --million adds a folder of 1,000,000 cells × 20,000 genes with about 300
# stored counts a cell (300 million; --million-cells and --million-per-cell
# change the size), written straight by gen_sparse.cpp into
# bench/data/million (--million-data), once, in about two minutes and
# 0.9 GB: every cluster as --format mtx under --memory 1G and, when the bound
# fits in the memory available, without; and cluster 0 as dense text. The
# free disk is checked first (the outputs take about 25 bytes a stored value
# and the dense cluster 2.2 bytes a value); the outputs are deleted at the
# end. CI never runs this.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

atlas="$bench_dir/data/atlas"
million=no million_cells=1000000 million_per_cell=300 million_data="$bench_dir/data/million"
setup_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --million) million=yes; shift ;;
    --million-cells) million_cells="$2"; shift 2 ;;
    --million-per-cell) million_per_cell="$2"; shift 2 ;;
    --million-data) million_data="$2"; shift 2 ;;
    --data) atlas="$2"; shift 2 ;;
    *) setup_args+=("$1"); shift ;;
  esac
done
if [ ! -f "$atlas/matrix.txt" ]; then
  "$bench_dir/generate_data.sh" --genes 20000 --cells 30000 --zeros 0.925 "$atlas"
fi
# Absolute paths: each run starts in its own output directory.
atlas=$(cd "$atlas" && pwd)
if [ "$million" = yes ]; then
  mkdir -p "$million_data"
  million_data=$(cd "$million_data" && pwd)
fi
folder_bench_setup atlas --data "$atlas" --runs 1 "${setup_args[@]}"

# Whether the binary under test caps the sparse store (--memory SIZE).
help_text=$("$snap" --help 2>&1 || true)
if [[ $help_text == *--memory* ]]; then budget=yes; else budget=no; fi
no_budget_note="skipped: this binary has no \`--memory\`"

# same_folders A B FIRST LAST: every --format mtx folder of the run A in
# $work holding, once inflated, the same three files as B's (the gzip
# members may be cut elsewhere), and the same count lines; else the script
# ends.
same_folders() {
  local name
  for ((i = $3; i <= $4; i++)); do
    for name in matrix.mtx barcodes.tsv features.tsv; do
      cmp -s <(zcat "$work/$1/$i/$name.gz") <(zcat "$work/$2/$i/$name.gz") ||
        die "$i/$name of $1 differs from $2"
    done
  done
  cmp -s "$work/$1.stdout" "$work/$2.stdout" || die "the count lines of $1 differ from $2"
}

# row_of NAME WALL KIB AGAINST_KIB AGAINST_TEXT [TIME_RATIO]: one line of a
# report's table.
row_of() {
  local against="" share=""
  if [ -n "$4" ]; then against="$5 ($(mib "$4") MiB)" share=$(ratio "$3" "$4"); fi
  echo "| $1 | $2 | $(mib "$3") | $against | $share | ${6:-} |"
}
table_head() {
  echo "| run | wall s | peak MiB | against | peak ÷ it | time ÷ unbudgeted |"
  echo "|---|---:|---:|---|---:|---:|"
}

clusters_file="$data/clusters.txt"
stored=$(zcat "$folder/matrix.mtx.gz" | awk '!/^%/ && !seen++ { print $3 }')
bound=$(bound_kib "$stored")
budget_kib=$((128 * 1024))
text_cmd=("$snap" "$clusters_file" "$folder" 0 "$last")
mtx_cmd=("$snap" --format mtx "$clusters_file" "$folder" 0 "$last")
# shellcheck disable=SC2034  # alternating_runs takes the commands by name
text_budget_cmd=("$snap" --memory 128M "$clusters_file" "$folder" 0 "$last")
# shellcheck disable=SC2034
mtx_budget_cmd=("$snap" --memory 128M --format mtx "$clusters_file" "$folder" 0 "$last")

# The text and mtx splits, each with and without the budget in turn when
# the binary has it.
if [ "$budget" = yes ]; then
  alternating_runs "$runs" "$work/text" text_cmd "$work/text-budget" text_budget_cmd
  text_s=$ALT_A text_kib=$ALT_A_KIB text_budget_s=$ALT_B text_budget_kib=$ALT_B_KIB
  text_ratio="$ALT_RATIO ($ALT_SPREAD)"
  same_files text text-budget 0 "$last"
  alternating_runs "$runs" "$work/mtx" mtx_cmd "$work/mtx-budget" mtx_budget_cmd
  mtx_s=$ALT_A mtx_kib=$ALT_A_KIB mtx_budget_s=$ALT_B mtx_budget_kib=$ALT_B_KIB
  mtx_ratio="$ALT_RATIO ($ALT_SPREAD)"
  same_folders mtx mtx-budget 0 "$last"
else
  timed_runs_or_die "$runs" "$work/text" "${text_cmd[@]}"
  text_s=$RUN_MEDIAN text_kib=$RUN_KIB
  timed_runs_or_die "$runs" "$work/mtx" "${mtx_cmd[@]}"
  mtx_s=$RUN_MEDIAN mtx_kib=$RUN_KIB
fi
timed_runs_or_die "$runs" "$work/one" "$snap" "$clusters_file" "$folder" 0 0
one_s=$RUN_MEDIAN one_kib=$RUN_KIB
if [ "$budget" = yes ]; then
  timed_runs_or_die "$runs" "$work/one-budget" "$snap" --memory 128M "$clusters_file" "$folder" 0 0
  one_budget_s=$RUN_MEDIAN one_budget_kib=$RUN_KIB
  same_files one one-budget 0 0
fi
timed_runs_or_die "$runs" "$work/dense" "$snap" "$clusters_file" "$data/matrix.txt" 0 "$last"
dense_s=$RUN_MEDIAN dense_kib=$RUN_KIB
same_files text dense 0 "$last"

# ---- The million-cell folder (--million) ----

# The compressor of the generated matrix: bgzip on several threads, else
# pigz, else igzip, else gzip.
matrix_compressor() {
  local threads=$(($(nproc) < 8 ? $(nproc) : 8))
  if command -v bgzip >/dev/null; then
    compress=(bgzip -@ "$threads" -c)
  elif command -v pigz >/dev/null; then
    compress=(pigz -n -p "$threads" -c)
  elif command -v igzip >/dev/null; then
    compress=(igzip -c)
  else
    compress=(gzip -n -c)
  fi
}

# need_disk DIR GB WHAT: ends the script unless DIR's file system has GB
# free.
need_disk() {
  local free
  free=$(df -P -B1G "$1" | awk 'NR == 2 { print $4 }')
  [ "$free" -ge "$2" ] || die "$3 needs about $2 GB free on $(df -P "$1" | awk 'NR == 2 { print $6 }'), $free GB free"
}

# make_million DIR: gen_sparse's folder in DIR/filtered_feature_bc_matrix,
# with clusters.txt and params.txt beside it. It is written under another
# name and renamed at the end, so a stopped run leaves nothing that looks
# whole.
make_million() {
  local dir="$1" gen part="$1/filtered_feature_bc_matrix.part" t0
  gen="$(helper_binary gen_sparse)"
  # The compressed matrix takes about 3 bytes a stored value.
  need_disk "$bench_dir/data" $((million_cells * million_per_cell * 3 / 1000000000 + 2)) "the million-cell folder"
  matrix_compressor
  rm -rf "$part"
  mkdir -p "$part"
  note "writing $million_cells cells × 20000 genes into $dir (${compress[0]})"
  t0=$EPOCHREALTIME
  "$gen" --cells "$million_cells" --per-cell "$million_per_cell" --clusters "$clusters" "$part" |
    "${compress[@]}" >"$part/matrix.mtx.gz"
  gzip -n -f "$part/barcodes.tsv" "$part/features.tsv"
  mv "$part/clusters.txt" "$part/params.txt" "$dir/"
  echo "compressor ${compress[*]}" >>"$dir/params.txt"
  echo "seconds $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')" >>"$dir/params.txt"
  rm -rf "$dir/filtered_feature_bc_matrix"
  mv "$part" "$dir/filtered_feature_bc_matrix"
}

# param NAME: the value of NAME in the million folder's params.txt.
param() { awk -v k="$1" '$1 == k { sub(/^[^ ]+ /, ""); print }' "$million_data/params.txt"; }

million_case() {
  local mfolder="$million_data/filtered_feature_bc_matrix"
  if [ -f "$mfolder/matrix.mtx.gz" ]; then
    if [ "$(param cells)" != "$million_cells" ] || [ "$(param per_cell)" != "$million_per_cell" ] ||
      [ "$(param clusters)" != "$clusters" ]; then
      die "$million_data holds another size (its params.txt); remove it or give --million-data"
    fi
  else
    make_million "$million_data"
  fi
  million_stored=$(param stored)
  million_bound=$(bound_kib "$million_stored")
  local mclusters="$million_data/clusters.txt" dense_values cluster0
  cluster0=$(awk '$2 == 0' "$mclusters" | wc -l)
  dense_values=$((cluster0 * 20000))
  # Two mtx splits, their budget's spill files, and the dense cluster.
  need_disk "$work" $(((million_stored * 25 + dense_values * 22 / 10) / 1000000000 + 2)) "the million-cell runs"

  million_budget_s="" million_plain_s="" million_plain_note=""
  if [ "$budget" = yes ]; then
    timed_runs_or_die "$runs" "$work/million-mtx-budget" "$snap" --memory 1G --format mtx "$mclusters" "$mfolder" 0 "$last"
    million_budget_s=$RUN_MEDIAN million_budget_kib=$RUN_KIB
  fi
  local available
  available=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  if [ $((million_bound * 3 / 2)) -lt "$available" ]; then
    timed_runs_or_die "$runs" "$work/million-mtx" "$snap" --format mtx "$mclusters" "$mfolder" 0 "$last"
    million_plain_s=$RUN_MEDIAN million_plain_kib=$RUN_KIB
    [ "$budget" = no ] || same_folders million-mtx million-mtx-budget 0 "$last"
  else
    million_plain_note="skipped: its bound, $(mib "$million_bound") MiB, is more than two thirds of the $(mib "$available") MiB available"
  fi
  timed_runs_or_die "$runs" "$work/million-one" "$snap" "$mclusters" "$mfolder" 0 0
  million_one_s=$RUN_MEDIAN million_one_kib=$RUN_KIB
  million_one_bytes=$(du -m "$work/million-one/0.txt" | cut -f1)
  million_cluster0=$cluster0
  million_gz_mb=$(du -m "$mfolder/matrix.mtx.gz" | cut -f1)
  rm -rf "$work"/million-*
}

[ "$million" = no ] || million_case

report="$bench_dir/results/atlas.md"
spill_place="the outputs' directory"
[ -z "${TMPDIR:-}" ] || spill_place="\`$TMPDIR\`"
{
  echo "# An atlas-like Cell Ranger folder"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo "clustsplit: $(describe_binary "$snap" "$bin")."
  echo "Data: \`$(basename "$data")/filtered_feature_bc_matrix\` ($(du -m "$folder/matrix.mtx.gz" | cut -f1) MB"
  echo "\`matrix.mtx.gz\`, $stored stored values, ordered by cell), made from \`matrix.txt\`"
  echo "($(du -m "$data/matrix.txt" | cut -f1) MB). Median of $runs run(s); peak memory is GNU time's maximum resident set;"
  echo "the bound is 12 bytes per stored value plus 64 MiB. \`--memory\` runs spill to $spill_place."
  echo
  table_head
  row_of "folder, clusters 0..$last as text" "$text_s" "$text_kib" "$bound" bound
  row_of "folder, clusters 0..$last, \`--format mtx\`" "$mtx_s" "$mtx_kib" "$bound" bound
  row_of "folder, cluster 0 as text" "$one_s" "$one_kib" "" ""
  row_of "dense matrix, clusters 0..$last" "$dense_s" "$dense_kib" "" ""
  if [ "$budget" = yes ]; then
    row_of "folder, clusters 0..$last as text, \`--memory 128M\`" "$text_budget_s" "$text_budget_kib" \
      $((budget_kib + 64 * 1024)) "budget + 64 MiB" "$text_ratio"
    row_of "folder, clusters 0..$last, \`--format mtx --memory 128M\`" "$mtx_budget_s" "$mtx_budget_kib" \
      "$budget_kib" budget "$mtx_ratio"
    row_of "folder, cluster 0 as text, \`--memory 128M\`" "$one_budget_s" "$one_budget_kib" \
      $((budget_kib + 64 * 1024)) "budget + 64 MiB" "$(ratio "$one_budget_s" "$one_s")"
  else
    echo "| the three runs with \`--memory 128M\` | $no_budget_note | | | | |"
  fi
  echo
  echo "The folder's text outputs are byte for byte the dense split's."
  if [ "$budget" = yes ]; then
    echo "Under \`--memory 128M\` the text outputs and count lines are byte for byte the"
    echo "unbudgeted ones, and each \`--format mtx\` folder's three files, inflated, too."
    echo "The text and mtx splits ran in turn with their unbudgeted runs; the time ratio is"
    echo "that of the medians, the lowest and highest ratio of a pair of runs in brackets."
  fi
  echo
  echo "## A million cells"
  echo
  if [ "$million" = no ]; then
    echo "Not run this time (\`bench/atlas.sh --million\`)."
  else
    echo "Data: \`$(basename "$million_data")/filtered_feature_bc_matrix\`, written by \`gen_sparse\`:"
    echo "$million_cells cells × 20,000 genes, $million_stored stored counts ($million_per_cell a cell on average),"
    echo "ordered by cell; \`matrix.mtx.gz\` $million_gz_mb MB, compressed by \`$(param compressor)\`"
    echo "(written in $(param seconds) s). Cluster 0 holds $million_cluster0 cells; its dense text is $million_one_bytes MB."
    echo "Bound: $(mib "$million_bound") MiB."
    echo
    table_head
    if [ "$budget" = yes ]; then
      row_of "clusters 0..$last, \`--format mtx --memory 1G\`" "$million_budget_s" "$million_budget_kib" \
        $((1024 * 1024)) budget "$( [ -z "$million_plain_s" ] || ratio "$million_budget_s" "$million_plain_s")"
    else
      echo "| clusters 0..$last, \`--format mtx --memory 1G\` | $no_budget_note | | | | |"
    fi
    if [ -n "$million_plain_s" ]; then
      row_of "clusters 0..$last, \`--format mtx\`" "$million_plain_s" "$million_plain_kib" "$million_bound" bound
    else
      echo "| clusters 0..$last, \`--format mtx\` | $million_plain_note | | | | |"
    fi
    row_of "cluster 0 as dense text" "$million_one_s" "$million_one_kib" "" ""
    echo
    if [ "$budget" = yes ] && [ -n "$million_plain_s" ]; then
      echo "The folders under \`--memory 1G\`, inflated, are byte for byte the unbudgeted ones."
    fi
    echo "One run each; the outputs were deleted after the checks."
  fi
} >"$report"
cat "$report"
