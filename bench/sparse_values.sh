#!/usr/bin/env bash
# The Cell Ranger folder's matrix in the forms that leave the loader's fast
# path: real values as R's writeMM and scipy's mmwrite write normalised data,
# and entries ordered by gene rather than by cell. Each is split whole and for
# one cluster, against the same folder with integer counts ordered by cell,
# all as plain matrix.mtx; peak memory against the bound of 12 bytes a kept
# value plus its text for a value that is not a short decimal, plus 64 MiB.
# Writes bench/results/sparse_values.md.
#
#   bench/sparse_values.sh [--data DIR] [--bin PATH] [--runs N] [--clusters K]
#
# The forms are made (with awk and sort, once) into DIR/sparse_values/:
#   counts/      the integer counts, ordered by cell
#   normalised/  log1p(count * 10000 / the cell's total), "%.15g": few distinct
#                texts, the same in the cells' nearby entries
#   distinct/    the normalised values scaled a little per gene, so that over
#                a million texts differ: a case no pooling of texts helps
#   by_gene/     the counts ordered by gene, then cell
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

folder_bench_setup sparse_values "$@"
forms="$data/sparse_values"

# make_form NAME: writes forms/NAME/matrix.mtx from the counts, beside the
# folder's barcodes and features.
make_form() {
  local dir="$forms/$1"
  [ -f "$dir/matrix.mtx" ] && return 0
  mkdir -p "$dir"
  cp "$folder/barcodes.tsv.gz" "$folder/features.tsv.gz" "$dir/"
  local counts="$forms/counts/matrix.mtx"
  case "$1" in
    counts) zcat "$folder/matrix.mtx.gz" >"$dir/matrix.mtx.part" ;;
    normalised | distinct)
      awk -v per_gene="$([ "$1" = distinct ] && echo 113 || echo 0)" '
        NR == FNR { if (!/^%/ && seen++) total[$2] += $3; next }
        /^%%/ { sub("integer", "real"); print; next }
        /^%/ { print; next }
        !size { size = 1; print; next }
        {
          v = log(1 + $3 * 10000 / total[$2])
          if (per_gene) v *= 1 + ($1 % per_gene) / 1000000
          printf "%d %d %.15g\n", $1, $2, v
        }' "$counts" "$counts" >"$dir/matrix.mtx.part" ;;
    by_gene)
      { head -n 3 "$counts"; tail -n +4 "$counts" | sort -k1,1n -k2,2n -S 1G; } >"$dir/matrix.mtx.part" ;;
  esac
  mv "$dir/matrix.mtx.part" "$dir/matrix.mtx"
}
for form in counts normalised distinct by_gene; do make_form "$form"; done

# Values the full split keeps: all; cluster 0's cells' for the one cluster.
stored=$(awk '!/^%/ && !seen++ { print $3 }' "$forms/counts/matrix.mtx")
# Per form: the bytes of the value texts that are not short decimals, kept
# whole and for cluster 0, and the values cluster 0's cells keep.
text_bytes() {  # FORM
  awk -v clusters="$data/clusters.txt" -v barcodes=<(zcat "$folder/barcodes.tsv.gz") '
    BEGIN {
      while ((getline line < clusters) > 0) { split(line, f, " "); if (f[2] == "0") zero[f[1]] = 1 }
      n = 0
      while ((getline name < barcodes) > 0) { n++; if (name in zero) col[n] = 1 }
    }
    /^%/ { next }
    !size { size = 1; next }
    ($2 in col) { kept++ }
    length($3) > 9 { all += length($3) + 1; if ($2 in col) one += length($3) + 1 }
    END { printf "%d %d %d\n", all, one, kept }' "$forms/$1/matrix.mtx"
}
read -r _ _ kept_one < <(text_bytes counts)
bound_kib() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%d", (12 * n + t + 64 * 1048576) / 1024 }'; }

rows=()
for form in counts normalised distinct by_gene; do
  timed_runs_or_die "$runs" "$work/$form" "$snap" "$data/clusters.txt" "$forms/$form" 0 "$last"
  all_s=$RUN_MEDIAN all_kib=$RUN_KIB
  timed_runs_or_die "$runs" "$work/${form}_one" "$snap" "$data/clusters.txt" "$forms/$form" 0 0
  one_s=$RUN_MEDIAN one_kib=$RUN_KIB
  if [ "$form" = counts ]; then counts_s=$all_s counts_one_s=$one_s; fi
  if [ "$form" = by_gene ]; then
    for ((i = 0; i <= last; i++)); do
      cmp -s "$work/by_gene/$i.txt" "$work/counts/$i.txt" || die "$i.txt ordered by gene differs"
    done
  fi
  read -r texts texts_one _ < <(text_bytes "$form")
  rows+=("| $form, clusters 0..$last | $all_s | $(ratio "$all_s" "$counts_s")× | $(mib "$all_kib") | $(mib "$(bound_kib "$stored" "$texts")") | $(ratio "$all_kib" "$(bound_kib "$stored" "$texts")") |")
  rows+=("| $form, cluster 0 | $one_s | $(ratio "$one_s" "$counts_one_s")× | $(mib "$one_kib") | $(mib "$(bound_kib "$kept_one" "$texts_one")") | $(ratio "$one_kib" "$(bound_kib "$kept_one" "$texts_one")") |")
done

report="$bench_dir/results/sparse_values.md"
{
  echo "# Real values and entries ordered by gene"
  echo
  echo "$(date '+%Y-%m-%d %H:%M'), $(describe_machine)."
  echo "clustsplit: $(describe_binary "$snap" "$bin")."
  echo "Data: the folder of \`cellranger.sh\` ($stored stored values; cluster 0 keeps $kept_one), its"
  echo "\`matrix.mtx\` plain, in four forms (see the script). Median of $runs runs; peak memory is GNU"
  echo "time's maximum resident set; the bound is 12 bytes a kept value, plus its text and a byte for"
  echo "a value of more than nine characters, plus 64 MiB."
  echo
  echo "| run | wall s | against counts | peak MiB | bound MiB | peak ÷ bound |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "The split of the entries ordered by gene is byte for byte that of the counts ordered by cell."
} >"$report"
cat "$report"
