#!/usr/bin/env bash
# A command-line tool against its manual page:  man_page_check.sh PROGRAM MAN_PAGE VERSION
# - `PROGRAM --version` prints "NAME VERSION", NAME being the program's file name;
# - every option that `PROGRAM --help` names is described in the manual page, and every
#   option the page's OPTIONS section describes is named by --help.
# An option added to the program and its --help but not to the page (or the other way round)
# fails here, with the option named.
set -euo pipefail
program=$1 page=$2 version=$3
name="$(basename "$program")"
status=0

got="$("$program" --version </dev/null | head -n 1)"
if [ "$got" != "$name $version" ]; then
  echo "FAIL: '$name --version' printed '$got', expected '$name $version'"
  status=1
fi

# Long options: --name, in --help as typed, in the page as \-\-name (man's escaped hyphens).
help_options="$("$program" --help </dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)"
page_options="$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)"
[ -n "$help_options" ] || { echo "FAIL: '$name --help' names no option"; exit 1; }

missing="$(comm -23 <(echo "$help_options") <(echo "$page_options"))"
extra="$(comm -13 <(echo "$help_options") <(echo "$page_options"))"
for option in $missing; do
  echo "FAIL: '$name --help' names $option, but $page does not describe it: add it to the page"
  status=1
done
for option in $extra; do
  echo "FAIL: $page describes $option, but '$name --help' does not name it: remove it from" \
    "the page, or add it to the program's usage text"
  status=1
done
[ "$status" -ne 0 ] || echo "$name: --version and the $(wc -w <<<"$help_options") options of --help match $page"
exit "$status"
