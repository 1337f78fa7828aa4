# shellcheck shell=bash disable=SC2154
# Sourced by scripts/test and scripts/program-session.sh: a private X server for the one account
# that runs the program. Any local account may connect to an X server's socket, so the cookie is
# all that keeps the others from reading its windows and sending them input: only root and that
# account may hold it. It never goes on a command line or into an environment, which other
# accounts can read (/proc/<pid>/cmdline); xauth takes it on its input. Set `tag` (the prefix of
# the messages) before sourcing.
#
#   private_display WORK UID SCREEN
#       Starts Xvfb with a screen of SCREEN (WIDTHxHEIGHTxDEPTH) on a display it picks itself
#       (-displayfd), so runs on a shared machine cannot race for one; sets display_pid, DISPLAY
#       and XAUTHORITY. WORK, a folder of the caller's that no other account can write, holds the
#       server's copy of the cookie, the display's number and the server's log, each the caller's
#       alone (mode 0600), and the folder `cookie`, of the account UID's alone (mode 0700), that
#       holds the clients' copy (mode 0600), XAUTHORITY for that account and for root. The
#       caller ends the server and removes WORK.
#   private_display_check UID WORK
#       As root: stops the run (exit 1, saying why) unless root and the account UID can connect
#       and no one else can: the server's host access list must be empty, and another account
#       (nobody) must be refused with every cookie it can read in WORK, tried for this display
#       whatever display its entry names, and without one. So that those refusals are the
#       display's and nothing else, that account first connects with a cookie made for the check
#       alone, which lets it in as an untrusted client only and which the server has stopped
#       accepting before the check returns. Otherwise it does nothing: the caller is then the one
#       account, and WORK its own.

private_display_stop() {
  echo "$tag: $*" >&2
  exit 1
}

private_display() {
  local work=$1 uid=$2 screen=$3 cookie number
  cookie=$(mcookie)
  # The server loads every cookie of its -auth file whatever display the entry names; clients
  # need one for theirs. Without -noreset it resets whenever its last client leaves, and refuses
  # connections meanwhile: the check's one-by-one connections, or a test's, would then fail.
  (umask 077 && : >"$work/server" && : >"$work/display" && : >"$work/display.log")
  printf 'add :0 MIT-MAGIC-COOKIE-1 %s\n' "$cookie" | xauth -q -f "$work/server" source - ||
    private_display_stop "could not write the X server's cookie"
  Xvfb -displayfd 1 -screen 0 "$screen" -nolisten tcp -noreset -auth "$work/server" \
    >"$work/display" 2>"$work/display.log" &
  display_pid=$!
  local waited=0
  while ! grep -q '^[0-9]' "$work/display" 2>/dev/null; do
    if ! kill -0 "$display_pid" 2>/dev/null || [ $waited -ge 300 ]; then
      echo "$tag: the X server did not start:" >&2
      cat "$work/display.log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  number=$(head -n 1 "$work/display")
  export DISPLAY=":$number"
  # Written while root's alone, then handed over: nothing of the account's is there before.
  mkdir -m 0700 -- "$work/cookie"
  export XAUTHORITY=$work/cookie/cookie
  (umask 077 && : >"$XAUTHORITY")
  printf 'add %s MIT-MAGIC-COOKIE-1 %s\n' "$DISPLAY" "$cookie" |
    xauth -q -f "$XAUTHORITY" source - || private_display_stop "could not write the clients' cookie"
  if [ "$uid" -ne "$(id -u)" ]; then
    chown -h -- "$uid:$(id -g "$uid")" "$XAUTHORITY" "$work/cookie"
  fi
}

# Runs COMMAND as the account UID with nothing of this shell's environment but DISPLAY.
private_display_as() {
  local uid=$1
  shift
  (cd / && setpriv --reuid="$uid" --regid="$(id -g "$uid")" --init-groups \
    env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" "$@")
}

# Run by another account with the cookies on its input (as `xauth nlist` prints them): whether it
# connects with them.
# shellcheck disable=SC2016 # expanded by that account's shell
private_display_with_cookies='
folder=$(mktemp -d) || exit 2
xauth -q -i -f "$folder/cookies" nmerge - && XAUTHORITY=$folder/cookies xdpyinfo >/dev/null
status=$?
rm -rf "$folder"
exit $status'

# Run by another account with the display's number (as `xauth nlist` prints it: its length and
# its characters, in hex) and files: prints "without a cookie" when it connects without one, and
# "with FILE" for each file it can read that holds a cookie it connects with. Each entry is tried
# as a cookie for this display alone, whatever display it names: the server accepts every cookie
# of its -auth file. The cookies stay in the shell's builtins and in files of its own.
# shellcheck disable=SC2016 # expanded by that account's shell
private_display_tries='
number=$1
shift
folder=$(mktemp -d) || exit 2
: >"$folder/none"
if XAUTHORITY=$folder/none xdpyinfo >/dev/null 2>&1; then
  echo "without a cookie"
fi
# An entry ends with the lengths and hex of the protocol name and of the cookie.
entry() {
  [ $# -ge 4 ] || return 1
  shift $(($# - 4))
  printf "ffff 0000  %s %s %s %s %s\n" "$number" "$1" "$2" "$3" "$4"
}
for file do
  xauth -q -i -f "$file" nlist >"$folder/entries" 2>/dev/null || continue
  while read -r line; do
    rm -f "$folder/try"
    # shellcheck disable=SC2086 # one word per field
    if entry $line | xauth -q -i -f "$folder/try" nmerge - 2>/dev/null &&
      XAUTHORITY=$folder/try xdpyinfo >/dev/null 2>&1; then
      echo "with $file"
      break
    fi
  done <"$folder/entries"
done
rm -rf "$folder"'

# Lets the account OUTSIDER connect with a cookie made for the check alone, made again with a
# longer life while it could have lapsed before the account tried it; sets check_life to the
# seconds the server keeps it once its last client has left, and leaves it in CHECK, a file of
# root's alone.
private_display_check_cookie() {
  local outsider=$1 check=$2 before elapsed
  check_life=2
  while :; do
    rm -f -- "$check"
    (umask 077 && : >"$check")
    before=${EPOCHREALTIME/[.,]/}
    xauth -q -f "$check" generate "$DISPLAY" . untrusted timeout "$check_life" >/dev/null 2>&1 ||
      private_display_stop "cannot check the X server $DISPLAY: it made no cookie for the check" \
        "(xauth generate; the server needs its SECURITY extension)"
    if xauth -q -f "$check" nlist |
      private_display_as "$outsider" sh -c "$private_display_with_cookies" >/dev/null 2>&1; then
      return 0
    fi
    elapsed=$((${EPOCHREALTIME/[.,]/} - before))
    # A refusal is the display's only while the cookie cannot have lapsed yet.
    if [ "$elapsed" -lt $((check_life * 1000000 - 100000)) ] || [ "$check_life" -ge 64 ]; then
      private_display_stop "cannot check the X server $DISPLAY: another account could not" \
        "connect even with a cookie made for the check"
    fi
    check_life=$((check_life * 2))
  done
}

private_display_check() {
  local uid=$1 work=$2 outsider hosts number field="" found files i check_life tries
  local check=$work/check
  [ "$(id -u)" -eq 0 ] || return 0
  outsider=$(id -u nobody)
  xdpyinfo >/dev/null 2>&1 || private_display_stop "root cannot connect to its X server $DISPLAY"
  private_display_as "$uid" XAUTHORITY="$XAUTHORITY" xdpyinfo >/dev/null 2>&1 ||
    private_display_stop "$(id -un "$uid") cannot connect to the X server $DISPLAY"
  # A host, an account or everyone on the list would get in without a cookie.
  hosts=$(xhost 2>&1) ||
    private_display_stop "cannot read the access list of the X server $DISPLAY: $hosts"
  if [ "$hosts" != "access control enabled, only authorized clients can connect" ]; then
    private_display_stop "the X server $DISPLAY lets clients in without its cookie" \
      "(xhost: ${hosts//$'\n'/; }); stopping"
  fi

  private_display_check_cookie "$outsider" "$check"
  number=${DISPLAY#:}
  for ((i = 0; i < ${#number}; i++)); do
    field+=3${number:i:1}
  done
  printf -v field '%04x %s' "${#number}" "$field"
  mapfile -d '' files < <(find "$work" -type f -print0)
  found=$(private_display_as "$outsider" sh -c "$private_display_tries" sh "$field" "${files[@]}" \
    2>/dev/null) || private_display_stop "cannot check the X server $DISPLAY as another account"
  if [ -n "$found" ]; then
    private_display_stop "another account ($(id -un "$outsider")) can connect to the X server" \
      "$DISPLAY ${found//$'\n'/, }; stopping"
  fi

  # The server drops the check's cookie once no client has used it for its life: a try that
  # still connects starts that time again, and a client still connected with it keeps it.
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    sleep $((check_life + 1))
    if ! XAUTHORITY=$check xdpyinfo >/dev/null 2>&1; then
      rm -f -- "$check"
      return 0
    fi
  done
  private_display_stop "the X server $DISPLAY still accepts the cookie made for the check after" \
    "$tries tries (a client still connected with it keeps it); stopping"
}
