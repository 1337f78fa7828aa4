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
#       As root: fails unless root and the account UID can connect and another account cannot,
#       with any file of WORK as its cookies; first it must connect with the cookie handed to it,
#       so that its failures are the display's refusals and nothing else. Otherwise it does
#       nothing: the caller is then the one account, and WORK its own.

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

private_display_check() {
  local uid=$1 work=$2 outsider file
  [ "$(id -u)" -eq 0 ] || return 0
  outsider=$(id -u nobody)
  xdpyinfo >/dev/null 2>&1 || {
    echo "$tag: root cannot connect to its X server $DISPLAY" >&2
    exit 1
  }
  private_display_as "$uid" XAUTHORITY="$XAUTHORITY" xdpyinfo >/dev/null 2>&1 || {
    echo "$tag: $(id -un "$uid") cannot connect to the X server $DISPLAY" >&2
    exit 1
  }
  # Handed the cookie on its input, the outsider keeps it in a file of its own and connects.
  # shellcheck disable=SC2016 # expanded by the outsider's shell
  if ! xauth -f "$XAUTHORITY" nlist "$DISPLAY" | private_display_as "$outsider" sh -c '
      cookies=$(mktemp) || exit
      xauth -q -i -f "$cookies" nmerge - && XAUTHORITY=$cookies xdpyinfo >/dev/null
      status=$?
      rm -f "$cookies"
      exit $status' >/dev/null 2>&1; then
    echo "$tag: cannot check the X server $DISPLAY: another account could not connect even" \
      "with its cookie" >&2
    exit 1
  fi
  while IFS= read -r -d '' file; do
    if private_display_as "$outsider" XAUTHORITY="$file" xdpyinfo >/dev/null 2>&1; then
      echo "$tag: another account ($(id -un "$outsider")) can connect to the X server $DISPLAY" \
        "with $file; stopping" >&2
      exit 1
    fi
  done < <(find "$work" -type f -print0)
}
