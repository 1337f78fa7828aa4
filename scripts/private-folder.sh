# shellcheck shell=bash disable=SC2154
# Sourced by scripts/test and scripts/program-session.sh. Run as root, the scripts build in folders
# of /var/tmp whose names anyone can work out; an account that made one first, with a cache naming
# its own compiler or a key of its own, would have root run that compiler and seal with that key.
# So every folder and key they reuse as root must be root's alone. Set `tag` (the prefix of the
# messages) before sourcing.
#
#   private_folder OWNER PATH [MODE]
#       PATH as a folder of the uid OWNER that no other account can write or replace: made when
#       missing (with MODE, default 0755; folders missing above it with 0755); an existing one
#       must be a folder, not a link, OWNER's and not writable by its group or others. Every
#       folder above it must be root's or OWNER's and writable by no one else, unless sticky (as
#       /tmp): renaming a folder needs write access only to the folder it is in. Prints the path
#       with the links above it resolved, which the caller uses from then on. Otherwise it
#       refuses with a message naming the folder and what to do (status 1) and makes nothing.
#   private_key OWNER PATH
#       Refuses a PATH that is there but is not a file of OWNER's that no one else may read or
#       write (mode 0600); a missing one is the caller's to make, inside its private folder.

private_refuse() {
  echo "$tag: refusing $1: $2" >&2
  return 1
}

# "uid mode type" of PATH itself (a link is not followed): the mode's permission bits in octal,
# the type one of folder, file, link or other.
private_status() {
  local uid raw
  read -r uid raw < <(stat -c '%u %f' -- "$1") || return
  local type=other
  case $((16#$raw & 8#170000)) in
  $((8#040000))) type="folder" ;;
  $((8#100000))) type="file" ;;
  $((8#120000))) type="link" ;;
  esac
  printf '%s %o %s\n' "$uid" $((16#$raw & 8#7777)) "$type"
}

private_folder() {
  local owner=$1 path=$2 mode=${3:-0755}
  [[ $path == /* ]] || path=$PWD/$path
  while [[ $path == */ && $path != / ]]; do
    path=${path%/}
  done
  local name=${path##*/} above
  case $name in
  '' | . | ..) private_refuse "$path" "not the name of a folder" || return ;;
  esac
  above=$(realpath -m -- "${path%/*}/") || return
  local target=${above%/}/$name

  # The folders above, from the nearest one that is there up to /.
  local existing=$above folder uid bits type
  while [ ! -e "$existing" ]; do
    existing=${existing%/*}
    existing=${existing:-/}
  done
  folder=$existing
  while :; do
    read -r uid bits type < <(private_status "$folder") || return
    [ "$type" = folder ] ||
      private_refuse "$target" "$folder above it is not a folder" || return
    if [ "$uid" -ne 0 ] && [ "$uid" -ne "$owner" ]; then
      private_refuse "$target" "the folder $folder above it belongs to uid $uid, who can put \
another folder in its place; choose a folder whose every folder above it is root's" || return
    fi
    if (((8#$bits & 8#022) != 0 && (8#$bits & 8#1000) == 0)); then
      private_refuse "$target" "the folder $folder above it is writable by its group or others \
(mode $bits), who can put another folder in its place; choose another folder" || return
    fi
    [ "$folder" != / ] || break
    folder=${folder%/*}
    folder=${folder:-/}
  done

  local current=${existing%/} part parts
  IFS=/ read -r -a parts <<<"${above#"$existing"}"
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    current=$current/$part
    mkdir -m 0755 -- "$current" || return
  done

  if [ -L "$target" ]; then
    private_refuse "$target" "it is a link; remove it and run again, or choose another folder" ||
      return
  fi
  if [ ! -e "$target" ]; then
    mkdir -m "$mode" -- "$target" || return
    if [ "$owner" -ne "$(id -u)" ]; then
      chown -- "$owner:$(id -g "$owner")" "$target" || return
    fi
  fi
  read -r uid bits type < <(private_status "$target") || return
  [ "$type" = folder ] ||
    private_refuse "$target" "it is not a folder; remove it and run again" || return
  if [ "$uid" -ne "$owner" ]; then
    private_refuse "$target" "it belongs to uid $uid, not to uid $owner: that account may have \
made it first and filled it; remove it and run again, or choose another folder" || return
  fi
  if (((8#$bits & 8#022) != 0)); then
    private_refuse "$target" "it is writable by its group or others (mode $bits): another account \
may have filled it; remove it and run again, or choose another folder" || return
  fi
  printf '%s\n' "$target"
}

private_key() {
  local owner=$1 path=$2 uid bits type
  [ -e "$path" ] || [ -L "$path" ] || return 0
  read -r uid bits type < <(private_status "$path") || return
  if [ "$type" != file ] || [ "$uid" -ne "$owner" ] || (((8#$bits & 8#077) != 0)); then
    private_refuse "$path" "a key must be a file of uid $owner's that no one else may read or \
write (mode 0600), this is a $type of uid $uid with mode $bits; remove it and run again, \
which makes a new key pair" || return
  fi
}
