#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need, and only
# those that are missing. Safe to run again; does nothing when everything is there.
#   scripts/deps.sh           everything: the tool and every test (scripts/test.sh, CI)
#   scripts/deps.sh --run     what building and starting the tool needs (scripts/run.sh)
#   scripts/deps.sh --quick   that, and what the Release tests need (scripts/test.sh --quick)
set -euo pipefail

# A compiler, CMake, Ninja, Qt's development files, CLI11 (the tools' command lines),
# nlohmann-json (JSON texts) and toml++ (verification plans), all three header-only: the
# Windows cross builds take the same headers; SQLite (the verification results store) and
# libpq (the site's PostgreSQL results server); Qt's translations (the stand window's print
# dialog in Russian).
run_packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libcli11-dev
  nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev libpq-dev qt6-translations-l10n)
# GoogleTest; the virtual X server and the X tools the real window's test drives it with
# (xdotool, and xmodmap to bind Russian letters to spare keys);
# ImageMagick (the stand window's test sees its banner on the screen) and sqlite3 (it reads
# the results back, and poppler's pdftotext the certificates it printed to PDF); the sources
# of the Russian locale that the tests of a Russian desktop make for themselves; PostgreSQL
# 15's server, which the results server's tests start in a temporary folder of their own
# (installing it may also make and start a `main` cluster on port 5432: the tests never use
# it).
quick_packages=(
  googletest libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils libx11-dev imagemagick sqlite3 poppler-utils
  locales libc-l10n
  postgresql-15
  # ps: the verification's test looks at a hanging valve program's process group.
  procps
)

# Everything: the sets above and the rest of the test tool chain (sanitizer and fuzzer
# run-times, the Windows cross compiler and wine, the packaging tools).
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool x11-utils libx11-dev
  strace libxcb-damage0-dev procps
  g++-mingw-w64-x86-64-posix wine wine64 python3
  dpkg-dev desktop-file-utils
  # SQLite for Windows from Debian's source (scripts/build-sqlite-windows.sh): its
  # amalgamation is made with the source package's Tcl scripts.
  libsqlite3-dev tcl
  # The site's results server: libpq, and PostgreSQL 15's server for its tests.
  libpq-dev postgresql-15
  # The release: the Debian packages' own checker.
  lintian
  # The Windows packages (installer, zip, icon) and the screenshots of the windows.
  nsis zip unzip librsvg2-bin icoutils imagemagick
  # Wine's own fonts (Tahoma and the rest of the Windows faces) and the X libraries its
  # display driver renders text and windows with: without them a Windows program under wine
  # falls back to a serif face and its entry fields show no text.
  fonts-wine fonts-liberation libxrender1 libxext6 libxcursor1 libxrandr2 libxi6 libxinerama1
  libxcomposite1 libxfixes3
  locales libc-l10n
  # The test stand's HTML report opened in a real browser, headless.
  chromium
  # The stand window prints under wine to a print queue of the test's own: CUPS's server
  # (started by the test in its own folder, never the system's) and its client tools, and
  # Ghostscript to read back what was printed.
  cups-daemon cups-client ghostscript
)

case "${1:-}" in
  "") packages+=("${run_packages[@]}" "${quick_packages[@]}") ;;
  --run) packages=("${run_packages[@]}") ;;
  --quick) packages=("${run_packages[@]}" "${quick_packages[@]}") ;;
  *)
    echo "usage: scripts/deps.sh [--run | --quick]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  case " ${missing[*]} " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
