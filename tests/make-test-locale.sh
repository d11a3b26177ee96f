#!/usr/bin/env bash
# Makes the ru_RU.UTF-8 locale in DIR for the tests that check what the program shows on a
# Russian desktop (tests/support/translated_locale.h), with localedef and without touching
# the system's locales:
#   make-test-locale.sh DIR
# When it cannot, it writes why to DIR/unavailable.txt (the tests skip with that reason)
# and still succeeds, so no test is left unrun for want of it.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/remove-tree.sh"
out="$(realpath -m -s -- "$1")"
# Only a folder this script made before (or an empty one) is made anew.
remove_tree "$out" ru_RU.UTF-8 unavailable.txt localedef.log || exit 1
mkdir -p "$out"

unavailable() {
  echo "$*" >"$out/unavailable.txt"
  echo "ru_RU.UTF-8 not made: $*"
  exit 0
}

command -v localedef >/dev/null ||
  unavailable "localedef is missing (Debian package libc-bin; scripts/deps.sh installs locales)"
[ -f /usr/share/i18n/locales/ru_RU ] ||
  unavailable "the ru_RU locale source is missing (Debian package locales; scripts/deps.sh installs it)"
[ -f /usr/share/locale/ru/LC_MESSAGES/libc.mo ] ||
  unavailable "the C library's Russian messages are missing (Debian package libc-l10n; scripts/deps.sh installs it)"
# localedef exits 1 on mere warnings about the source; what counts is the locale it left.
localedef -c -i ru_RU -f UTF-8 "$out/ru_RU.UTF-8" >"$out/localedef.log" 2>&1
[ -f "$out/ru_RU.UTF-8/LC_CTYPE" ] ||
  unavailable "localedef failed: $(head -c 400 "$out/localedef.log")"
echo "ru_RU.UTF-8 made in $out"
