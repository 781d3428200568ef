#!/usr/bin/env bash
# What the package adds beside the programs, checked as a user meets it: the manual pages as man
# reads them, every option of kadrovoz-backup's --help in its manual page and its completion, and
# the completion's answers to command lines typed so far.
#   packaging_test.sh <kadrovoz-backup> <packaging sources> <packaging build folder>
set -uo pipefail
backup="$1" sources="$2" built="$3"
passed=0 failed=0

check() {  # check <what> <expected> <actual>
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  expected: %q\n  got:      %q\n' "$1" "$2" "$3"
  fi
}

for page in kadrovoz.1 kadrovoz-backup.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$built/$page.gz" 2>&1 >/dev/null)
  check "does man read $page without a warning?" "" "$warnings"
done

completion="$sources/completion/kadrovoz-backup"
for option in $("$backup" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  check "does the manual page tell of $option?" 1 "$(zcat "$built/kadrovoz-backup.1.gz" | grep -c -m1 -F -- "${option//-/\\-}")"
  check "does the completion offer $option?" 1 "$(grep -c -m1 -E -- "$option(=| |'|$)" "$completion")"
done

# bash's own completion helpers, then ours, as bash-completion loads them
source /usr/share/bash-completion/bash_completion
source "$completion"
compopt() { :; }  # only bash's completion itself may set options; nothing to see here
# completes <words as bash splits them, the last being the word under the cursor>
completes() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  # the line as typed: "=" stands between its neighbours with no blank
  COMP_LINE=$1
  local word previous=$1
  for word in "${@:2}"; do
    if [[ $word == "=" || $previous == "=" ]]; then COMP_LINE+=$word; else COMP_LINE+=" $word"; fi
    previous=$word
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _kadrovoz_backup kadrovoz-backup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ' -
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir albums archive && touch album.jpg
# each line: question|what is offered|the words typed, as bash splits them ("=" is a word of its
# own); a line that ends in a blank is completed at a new, empty word
while IFS='|' read -r question expected line; do
  read -ra words <<< "$line"
  [[ $line == *" " ]] && words+=("")
  check "$question" "$expected" "$(completes "${words[@]}")"
done <<'CASES'
does "-" offer every option?|--album= --folder= --help --list --quiet --retries= --service= --slots= --version|kadrovoz-backup -
does "--fo" become "--folder="?|--folder=|kadrovoz-backup --fo
does "--re" become "--retries="?|--retries=|kadrovoz-backup --re
does "--folder " offer folders and no files?|albums archive|kadrovoz-backup --folder 
does "--folder=a" offer folders too?|albums archive|kadrovoz-backup --folder = a
does "-f " offer folders?|albums|kadrovoz-backup --list -f al
are album numbers left to the user?||kadrovoz-backup --album 1
are retry counts left to the user?||kadrovoz-backup --retries = 
is a user name left to the user?||kadrovoz-backup --list pri
CASES

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
