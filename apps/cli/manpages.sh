#!/usr/bin/env bash
# Writes the man page karvello.1 from the program's own --help and --version (help2man), so that
# the page says what the built program does, with a COMMANDS section with the --help of every
# subcommand, found by walking the command tree. (karvello-sim's page is written beside it, in
# sim/server.)
#
#   manpages.sh HELP2MAN KARVELLO OUTDIR
# The hand-written sections come from karvello.h2m beside this script.
set -euo pipefail
help2man=$1 karvello=$2 out=$3
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lines after the last section of the top-level help: the common footer that every
# subcommand repeats, left out below.
"$karvello" --help | awk 'section == 0 && /^Subcommands:$/ {section = 1; next}
                          section == 1 && /^$/ {section = 2; next}
                          section == 2' >"$work/footer"

# One subsection per command: the usage line as its title, the description, then the
# positionals and options as tagged paragraphs, then the command's own footer preformatted.
to_roff() {
  awk -v footer="$work/footer" '
    BEGIN { while ((getline l < footer) > 0) skip[l] = 1 }
    function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); sub(/^[.'"'"']/, "\\\\&&", s); return s }
    function flush() {
      if (spec != "" && spec !~ /^-h,--help/) {
        print ".TP"; print "\\fB" esc(spec) "\\fR"; print esc(desc)
      }
      spec = ""; desc = ""
    }
    /^Usage: / { sub(/^Usage: /, ""); title = $0; print ".SS \"" esc(title) "\""; print esc(about); next }
    title == "" { about = about (about == "" ? "" : " ") $0; next }
    /^[A-Z][A-Za-z ]*:$/ && length($0) <= 32 { flush(); insection = ($0 != "Subcommands:"); listing = 1; next }
    listing && /^$/ { flush(); listing = 0; next }
    listing && /^  [^ ]/ {
      flush()
      if (!insection) next
      line = substr($0, 3); n = match(line, /   */)
      if (n) { spec = substr(line, 1, n - 1); desc = substr(line, n + RLENGTH) } else { spec = line }
      next
    }
    listing && /^    / { if (insection) { sub(/^ +/, ""); desc = desc (desc == "" ? "" : " ") $0 }; next }
    !listing && !($0 in skip) && !(/^$/ && !infooter) {
      if (!infooter) { print ".PP"; print ".nf"; infooter = 1 }
      print esc($0)
    }
    END { flush(); if (infooter) print ".fi" }'
}

walk() {
  local help sub
  help=$("$karvello" "$@" --help)
  to_roff <<<"$help" >>"$work/commands"
  for sub in $(awk '/^Subcommands:$/ {on = 1; next} on && /^$/ {exit} on && /^  [^ ]/ {print $1}' <<<"$help"); do
    walk "$@" "$sub"
  done
}

{
  echo "[COMMANDS]"
  echo "Every command also takes the options above, before or after its name, and \\fB\\-\\-help\\fR."
} >"$work/commands"
for sub in $(awk '/^Subcommands:$/ {on = 1; next} on && /^$/ {exit} on && /^  [^ ]/ {print $1}' \
             <("$karvello" --help)); do
  walk "$sub"
done
cat "$here/karvello.h2m" "$work/commands" >"$work/karvello.h2m"

"$help2man" --no-info --section=1 \
  --name="read, write and debug RFID tags through a Karvello reader module" \
  --include="$work/karvello.h2m" --output="$work/karvello.1" "$karvello"
# help2man adds the examples of --help to EXAMPLES as one filled paragraph, which runs the
# command lines together: the whole section is kept line by line.
awk '/^\.SH / { if (examples) print ".fi"; examples = ($0 == ".SH EXAMPLES") }
     examples && /^\.(fi|IP|PP)$/ { next }
     { print }' "$work/karvello.1" >"$out/karvello.1"
# Installed compressed, as Debian wants man pages.
gzip -9nkf "$out/karvello.1"
