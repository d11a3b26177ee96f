# shellcheck shell=bash
# Sourced by the scripts that remove a folder whose path comes from outside (an option or
# an environment variable): the folder goes only when it is plainly one of ours.
#   remove_tree DIR [MARKER...]
# Removes DIR (with everything in it) when it is missing, empty, or holds one of the
# MARKERs (files or folders relative to DIR that only our scripts put there). Refuses,
# with a message on the error output and status 1, an empty or relative path, a symbolic
# link, "/", a top-level folder, the home folder or one above it, and a folder that is not
# empty and holds no marker.
remove_tree() {
  local dir="$1"
  shift
  if [ -z "$dir" ] || [ "${dir#/}" = "$dir" ]; then
    echo "remove_tree: refusing to remove '$dir': not an absolute path" >&2
    return 1
  fi
  if [ -L "${dir%/}" ]; then
    echo "remove_tree: refusing to remove '$dir': a symbolic link" >&2
    return 1
  fi
  # The path as the system resolves it, without trailing slashes, "." or "..".
  local real
  real="$(realpath -m -- "$dir")"
  local depth
  depth="$(tr -cd / <<<"$real" | wc -c)"
  if [ "$real" = / ] || [ "$depth" -lt 2 ]; then
    echo "remove_tree: refusing to remove '$dir': a top-level folder" >&2
    return 1
  fi
  if [ -n "${HOME:-}" ]; then
    local home
    home="$(realpath -m -- "$HOME")"
    case "$home/" in
      "$real"/*)
        echo "remove_tree: refusing to remove '$dir': it holds the home folder" >&2
        return 1
        ;;
    esac
  fi
  [ -e "$real" ] || return 0
  if [ ! -d "$real" ]; then
    echo "remove_tree: refusing to remove '$dir': not a folder" >&2
    return 1
  fi
  if [ -n "$(ls -A -- "$real")" ]; then
    local marker found=""
    for marker in "$@"; do
      if [ -e "$real/$marker" ]; then
        found=yes
        break
      fi
    done
    if [ -z "$found" ]; then
      echo "remove_tree: refusing to remove '$dir': it is not empty and holds none of: $*" >&2
      return 1
    fi
  fi
  rm -rf -- "$real"
}
