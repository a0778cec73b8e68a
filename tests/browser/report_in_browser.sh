#!/usr/bin/env bash
# report_in_browser.sh BBFLASH_SIM CHROMIUM SOURCE_DIR OUT_DIR
# A catalogue (the examples and two serial boards whose own bytes are at
# risk) written as a report; headless Chromium loads it with every timeline
# open (#all), saves a screenshot (OUT_DIR/report-screenshot.png, kept to look
# at) and the document after its script ran: every board of the table must
# have its timeline, drawn (the page marks each SVG whose box has a size).
set -euo pipefail
sim="$1" chromium="$2" src="$3" out="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cases="$src/tests/scenarios/cases"
status=0
"$sim" --machine "$src/examples" --machine "$cases/ser-m25p10/machine.toml" \
  --machine "$cases/power-cut-serial-hdcp-erase/machine.toml" --report "$work/report.html" \
  >"$work/table" 2>"$work/stderr" || status=$?
[ "$status" = 1 ] || { echo "bbflash-sim exited $status"; cat "$work/stderr"; exit 1; }
grep -qi -- 'http:\|https:\|src=\|<link \|@import' "$work/report.html" && { echo "the page reaches outside itself"; exit 1; }
boards=$(($(wc -l <"$work/table") - 1))
flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile" --virtual-time-budget=5000)
url="file://$work/report.html#all"
mkdir -p "$out"
rm -f "$out/report-screenshot.png"
"$chromium" "${flags[@]}" --window-size=1100,4000 --screenshot="$out/report-screenshot.png" "$url" >/dev/null 2>&1
"$chromium" "${flags[@]}" --dump-dom "$url" >"$work/dom.html" 2>/dev/null
rows=$(grep -o '<tr data-board=' "$work/dom.html" | wc -l)
svgs=$(grep -o '<svg class="timeline"' "$work/dom.html" | wc -l)
drawn=$(grep -o '<svg class="timeline"[^>]*data-drawn="yes"' "$work/dom.html" | wc -l)
risk=$(grep -o '<rect class="risk"' "$work/dom.html" | wc -l)
echo "boards in the table: $boards, rows: $rows, timelines: $svgs, drawn: $drawn, at-risk windows: $risk"
[ "$boards" -eq 7 ] && [ "$rows" -eq "$boards" ] && [ "$svgs" -eq "$boards" ] && [ "$drawn" -eq "$boards" ] || exit 1
[ "$risk" -ge 2 ] || { echo "the serial boards' windows at risk are not drawn"; exit 1; }
[ -s "$out/report-screenshot.png" ] || { echo "no screenshot"; exit 1; }
echo "screenshot: $out/report-screenshot.png ($(stat -c %s "$out/report-screenshot.png") bytes)"
