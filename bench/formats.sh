#!/usr/bin/env bash
# What the output formats cost: --gzip (text and TSV) against the plain
# text split of matrix.txt, and --format mtx from the Cell Ranger folder
# against the text split of the same data (from matrix.txt, and from the
# folder). The runs alternate, one of each in turn, so that the machine's
# load falls on all alike; medians of --runs rounds (11 by default).
# Writes bench/results/formats.md.
#
#   bench/formats.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

folder_bench_setup formats --runs 11 "$@"
dense="$data/matrix.txt"
clusters_file="$data/clusters.txt"

names=(text text_from_folder gzip_text tsv gzip_tsv mtx_from_folder mtx_from_text)
declare -A options=(
  [text]="" [text_from_folder]="" [gzip_text]="--gzip" [tsv]="--format tsv"
  [gzip_tsv]="--gzip --format tsv" [mtx_from_folder]="--format mtx" [mtx_from_text]="--format mtx"
)
declare -A matrix=(
  [text]="$dense" [text_from_folder]="$folder" [gzip_text]="$dense" [tsv]="$dense"
  [gzip_tsv]="$dense" [mtx_from_folder]="$folder" [mtx_from_text]="$dense"
)
declare -A walls
for ((r = 1; r <= runs; r++)); do
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    time_once "$work/$name" "$work/$name.stdout" "$snap" ${options[$name]} "$clusters_file" \
      "${matrix[$name]}" 0 "$last"
    [ "$LAST_RC" -eq 0 ] || die "$name exited with $LAST_RC: $(head -c 400 "$work/$name.stderr")"
    walls[$name]+="$LAST_WALL "
  done
done
for name in "${names[@]}"; do
  cmp -s "$work/text.stdout" "$work/$name.stdout" || die "$name's count lines differ"
done
for ((i = 0; i <= last; i++)); do
  zcat "$work/gzip_text/$i.txt.gz" | cmp -s - "$work/text/$i.txt" || die "$i.txt.gz differs"
  cmp -s "$work/mtx_from_folder/$i/barcodes.tsv.gz" "$work/mtx_from_text/$i/barcodes.tsv.gz" ||
    die "$i/barcodes.tsv.gz differs"
done

declare -A median_of
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  median_of[$name]=$(median ${walls[$name]})
done
report="$bench_dir/results/formats.md"
{
  echo "# Output formats"
  echo
  echo "$(describe_machine); $(describe_binary "$snap" "$bin")."
  echo "Data: $(wc -c <"$dense") bytes of dense text, clusters 0..$last; medians of $runs"
  echo "alternating rounds (wall seconds)."
  echo
  echo "| run | median s | ratio | against |"
  echo "|---|---|---|---|"
  row() { echo "| $1 | ${median_of[$1]} | $(ratio "${median_of[$1]}" "${median_of[$2]}") | $2 |"; }
  row text text
  row gzip_text text
  row tsv text
  row gzip_tsv text
  row text_from_folder text
  row mtx_from_folder text
  row mtx_from_folder text_from_folder
  row mtx_from_text text
} >"$report"
cat "$report"
