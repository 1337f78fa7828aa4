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
#       folder above it must be root's, or OWNER's when OWNER runs the check, and writable by no
#       one else unless sticky (as /tmp): renaming a folder needs write access only to the folder
#       it is in. A folder made for another account is handed over without following a link.
#       Prints the path with the links above it resolved, which the caller uses from then on; a
#       path holding a newline or another control character is refused, since the callers take
#       the answer through $(...), which drops trailing newlines. Otherwise it refuses with a
#       message naming the folder, the account in the way and what to do (status 1) and makes
#       nothing.
#   private_tree OWNER PATH [PRUNED...]
#       PATH, a folder that private_folder took, as a tree: refuses it when an entry in it, at any
#       depth, is not OWNER's, or is not a link and is writable by its group or others. A tree
#       that an older run left open may hold another account's compiler or tools by now, and the
#       check of the top folder alone would not see it. The PRUNED folders (paths relative to
#       PATH, which the caller removes and makes again on every run) are left out with all they
#       hold. The refusal names the folder, the first entries in the way (path relative to PATH,
#       mode, owner), how many there are and what to do (status 1); nothing is changed.
#   private_key OWNER PATH
#       Refuses a PATH that is there but is not a file of OWNER's that no one else may read or
#       write (mode 0600); a missing one is the caller's to make, inside its private folder.
#   private_login_account NAME
#       As root: the unprivileged account NAME (a system account with its home in /var/lib and
#       no login shell, made when missing) and its runtime folder /run/user/<uid>, its own and
#       private (mode 0700), as a login would prepare them; a refused runtime folder is said and
#       the status is 1, so that the caller can name every refusal before it stops.
#   private_checkout FOLDER
#       Sets repo to the checkout above FOLDER, the folder of the calling script with its links
#       resolved (the script keeps a newline that ends it through $(...)). A path holding a
#       newline or another control character is refused (status 1): $(...) drops the newlines
#       that end a path, and the scripts would run another checkout's files as root.

private_refuse() {
  local shown=$1
  [[ $shown != *[[:cntrl:]]* ]] || shown=${shown@Q}
  echo "$tag: refusing $shown: $2" >&2
  return 1
}

# An account as a refusal names it: its name and uid, or the uid alone when no account has it.
private_account() {
  local name
  name=$(getent passwd "$1" | cut -d: -f1) || true
  if [ -n "$name" ]; then
    echo "$name (uid $1)"
  else
    echo "uid $1"
  fi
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
  local owner=$1 path=$2 mode=${3:-0755} self
  self=$(id -u) || return
  [[ $path == /* ]] || path=$PWD/$path
  if [[ $path == *[[:cntrl:]]* ]]; then
    private_refuse "$path" "its name holds a newline or another control character, which the \
scripts cannot hand on unchanged; choose another folder" || return
  fi
  while [[ $path == */ && $path != / ]]; do
    path=${path%/}
  done
  local name=${path##*/} above
  case $name in
  '' | . | ..) private_refuse "$path" "not the name of a folder" || return ;;
  esac
  # The "." keeps a newline that ends the resolved path, which $(...) would drop.
  above=$(realpath -m -- "${path%/*}/" && echo .) || return
  above=${above%$'\n.'}
  local target=${above%/}/$name
  if [[ $target == *[[:cntrl:]]* ]]; then
    private_refuse "$path" "the links above it lead to $(printf '%q' "$target"), whose name \
holds a newline or another control character; choose another folder" || return
  fi

  # The folders above, from the nearest one that is there up to /. Another account's folder
  # could be renamed and another put in its place; so could the owner's, when the check runs
  # for another account, between the making of the folder and its handing over.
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
    if [ "$uid" -ne 0 ] && { [ "$uid" -ne "$owner" ] || [ "$owner" -ne "$self" ]; }; then
      private_refuse "$target" "the folder $folder above it belongs to $(private_account "$uid"), \
who can put another folder in its place; choose a folder whose every folder above it is root's" ||
        return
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
    if [ "$owner" -ne "$self" ]; then
      # Not through a link: should one be in the folder's place by now, the check below
      # refuses it instead of handing over what it names.
      chown -h -- "$owner:$(id -g "$owner")" "$target" || return
    fi
  fi
  read -r uid bits type < <(private_status "$target") || return
  [ "$type" = folder ] ||
    private_refuse "$target" "it is not a folder; remove it and run again" || return
  if [ "$uid" -ne "$owner" ]; then
    private_refuse "$target" "it belongs to $(private_account "$uid"), not to \
$(private_account "$owner"): that account may have made it first and filled it; remove it and \
run again, or choose another folder" || return
  fi
  if (((8#$bits & 8#022) != 0)); then
    private_refuse "$target" "it is writable by its group or others (mode $bits): another account \
may have filled it; remove it and run again, or choose another folder" || return
  fi
  printf '%s\n' "$target"
}

private_tree() {
  local owner=$1 path=$2 pruned=() folder
  shift 2
  for folder; do
    # find takes the path as a pattern; its characters must stand for themselves.
    folder=${folder//\\/\\\\}
    folder=${folder//\*/\\*}
    folder=${folder//\?/\\?}
    folder=${folder//\[/\\[}
    pruned+=(-path "./$folder" -prune -o)
  done
  local entries
  mapfile -d '' entries < <(cd -- "$path" &&
    find . -mindepth 1 "${pruned[@]}" \( ! -uid "$owner" -o ! -type l -perm /022 \) \
      -printf '%U %m %P\0')
  wait $! || private_refuse "$path" "cannot look through it; remove it and run again, or choose \
another folder" || return
  local count=${#entries[@]}
  [ "$count" -ne 0 ] || return 0
  local entry uid mode name shown=
  for entry in "${entries[@]:0:5}"; do
    uid=${entry%% *}
    entry=${entry#* }
    mode=${entry%% *}
    name=${entry#* }
    [[ $name != *[[:cntrl:]]* ]] || name=${name@Q}
    shown+="${shown:+, }$name (mode $mode, of $(private_account "$uid"))"
  done
  [ "$count" -le 5 ] || shown+=" and $((count - 5)) more"
  local entries_belong="entries in it belong" are=are their=their
  [ "$count" -ne 1 ] || entries_belong="entry in it belongs" are=is their=its
  private_refuse "$path" "$count $entries_belong to another account than \
$(private_account "$owner") or $are writable by $their group or others: $shown; another account \
may have put its own there; remove it and run again, or choose another folder"
}

private_key() {
  local owner=$1 path=$2 uid bits type
  [ -e "$path" ] || [ -L "$path" ] || return 0
  read -r uid bits type < <(private_status "$path") || return
  if [ "$type" != file ] || [ "$uid" -ne "$owner" ] || (((8#$bits & 8#077) != 0)); then
    private_refuse "$path" "a key must be a file of $(private_account "$owner") that no one else \
may read or write (mode 0600), this is a $type of $(private_account "$uid") with mode $bits; \
remove it and run again, which makes a new key pair" || return
  fi
}

private_login_account() {
  local name=$1 uid
  if ! getent passwd "$name" >/dev/null; then
    useradd --system --create-home --home-dir "/var/lib/$name" --shell /usr/sbin/nologin "$name" ||
      return
  fi
  uid=$(id -u "$name") || return
  private_folder "$uid" "/run/user/$uid" 0700 >/dev/null || return
  chmod 0700 "/run/user/$uid"
}

private_checkout() {
  local found
  # The "." keeps a newline that ends the path, which $(...) would drop.
  found=$(CDPATH='' cd -- "$1/.." && pwd && echo .) || return
  found=${found%$'\n.'}
  if [[ $1 == *[[:cntrl:]]* || $found == *[[:cntrl:]]* ]]; then
    private_refuse "$1/.." "the checkout's path holds a newline or another control character, \
which the scripts cannot hand on unchanged; move the checkout" || return
  fi
  # shellcheck disable=SC2034 # the caller's
  repo=$found
}
