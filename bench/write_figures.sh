#!/usr/bin/env bash
# Puts a benchmark run's table into the figures page: everything between the
# page's two marker lines is replaced by the run's date and machine and the
# table; the rest of the page stays as it is.
#   bash bench/write_figures.sh PAGE TABLE_FILE
# TABLE_FILE holds the table's Markdown rows, header included. The page is
# left untouched when it lacks either marker.
set -euo pipefail
page="$1"
table="$2"
begin='<!-- figures: scripts/bench writes from here -->'
end='<!-- figures: to here -->'
if [ "$(grep -cxF "$begin" "$page")" != 1 ] || [ "$(grep -cxF "$end" "$page")" != 1 ] ||
   [ "$(grep -nxF "$begin" "$page" | cut -d: -f1)" -ge "$(grep -nxF "$end" "$page" | cut -d: -f1)" ]; then
  echo "$page: no section between \"$begin\" and \"$end\"; the figures are not written" >&2
  exit 1
fi
section="$(mktemp)"
new_page="$(mktemp)"
trap 'rm -f "$section" "$new_page"' EXIT
{
  echo
  echo "Latest run: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(uname -m)), load average" \
    "$(cut -d' ' -f1 /proc/loadavg) at its end:"
  echo
  cat "$table"
  echo
} >"$section"
awk -v begin="$begin" -v end="$end" -v section="$section" '
  $0 == begin { print; while ((getline line < section) > 0) print line; skipping = 1; next }
  $0 == end { skipping = 0 }
  !skipping { print }' "$page" >"$new_page"
cat "$new_page" >"$page"
echo "figures written into $page"
