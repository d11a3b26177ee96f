# shellcheck shell=bash disable=SC2034
# Sourced by every script that runs wine: the one place that knows where Debian puts it.
# Debian 12 puts the loader in /usr/lib/wine; /usr/bin/wine (package wine) is a wrapper
# around it and /usr/bin/wine64 exists only in some releases.
#   find_wine    sets wine and wineserver to the programs found (empty when missing);
#                status 1 when there is no wine loader
find_wine() {
  wine=""
  wineserver=""
  local candidate
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      wine="$candidate"
      break
    fi
  done
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver \
    "$(command -v wineserver || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      wineserver="$candidate"
      break
    fi
  done
  [ -n "$wine" ]
}
