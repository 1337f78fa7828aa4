# shellcheck shell=bash disable=SC2154,SC2034
# Sourced by scripts/demo and bench/program-bench: what both need to run the real program on this
# machine. Set `tag` (the prefix of messages) and `repo` (private_checkout in private-folder.sh)
# before sourcing; then, in this order:
#
#   install_packages                  installs what is missing on Debian 12 (as root)
#   checkout_build NAME               this checkout's own build folder: build/NAME in it, or as
#                                     root /var/tmp/tallowbrook-NAME-<first 12 digits of the
#                                     SHA-1 of the checkout's real path> (the account that runs the
#                                     program must reach the bundle; root's clone may not allow it)
#   build_folder BUILD                makes BUILD if missing and sets build to it; as root it must
#                                     be root's alone, and so must everything in it and
#                                     BUILD/key.pem (private-folder.sh)
#   prepare_account ACCOUNT           as root: the unprivileged account (created if missing) and
#                                     its /run/user/<uid>, as a login would prepare it; otherwise
#                                     the calling user; sets uid, home and as_user_prefix (the
#                                     command prefix that runs as the account), defines as_user
#   refuse_unless_prepared            ends the run when build_folder or prepare_account refused:
#                                     every refusal is said before anything is built
#   build_sealed_bundle [TARGET...]   builds the shell (and the TARGETs) in build with the public
#                                     half of build/key.pem (made on the first run), then
#                                     assembles and seals build/Tallowbrook.app, which the
#                                     account may read; sets key, app and shell
#   choose_engine_sandbox             runs the web engine without its sandbox where the machine
#                                     allows no user namespaces
#   run_in_session COMMAND [ARG...]   runs COMMAND as the account in a fresh session bus with a
#                                     minimal environment and the display; session_prefix sets
#                                     `session` to the command prefix that does so
#   start_private_display WORK        a private Xvfb that only root and the account may use
#                                     (private-display.sh; files in WORK, a folder of root's that
#                                     no one else may write); sets display_pid, DISPLAY and
#                                     XAUTHORITY, and checks that another account cannot connect
#   bundle_processes                  the processes started from the bundle that are still there

jobs=$(nproc)
# shellcheck source=scripts/private-folder.sh
source "$repo/scripts/private-folder.sh"
# shellcheck source=scripts/private-display.sh
source "$repo/scripts/private-display.sh"

packages=(
  cmake g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libutf8proc-dev nlohmann-json3-dev libssl-dev libacl1-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  binutils xvfb xauth x11-utils x11-xserver-utils xdotool imagemagick dbus-daemon dbus-x11 procps
  util-linux
)

say() { echo "$tag: $*"; }
fail() {
  echo "$tag: $*" >&2
  exit 1
}

install_packages() {
  local missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || fail "missing packages: ${missing[*]} (run as root to install them)"
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Each checkout builds in a folder of its own: a CMake cache belongs to one source tree, and two
# clones sharing a build folder would refuse each other's cache.
checkout_build() {
  if [ "$(id -u)" -eq 0 ]; then
    echo "/var/tmp/tallowbrook-$1-$(printf '%s' "$repo" | sha1sum | cut -c1-12)"
  else
    echo "$repo/build/$1"
  fi
}

# As root, the compiler and tools run from the build folder and the key sealing the bundle must be
# no other account's.
refused=0
build_folder() {
  if [ "$(id -u)" -eq 0 ]; then
    build=$1
    # The account that runs the program must reach the bundle; root's home is closed to it.
    if [[ $build == /root || $build == /root/* ]]; then
      echo "$tag: refusing $build: it is inside /root, where the account that runs the program \
cannot reach the bundle; choose another build folder (TB_DEMO_BUILD, TB_BENCH_BUILD)" >&2
      refused=1
    elif build=$(private_folder 0 "$1"); then
      private_tree 0 "$build" || refused=1
      private_key 0 "$build/key.pem" || refused=1
    else
      refused=1
    fi
  else
    build=$1
    mkdir -p "$build"
    chmod 755 "$build"
  fi
}

build_sealed_bundle() {
  key=$build/key.pem
  app=$build/Tallowbrook.app
  # The seal tool comes first: the shell is built with the key's public half.
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTB_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target tallowbrook-seal run-unprivileged
  if [ ! -f "$key" ]; then
    rm -f "$build/key.public"
    "$build/tools/tallowbrook-seal" keygen "$key" "$build/key.public"
    say "made the $tag's key pair: $key"
  fi
  local public
  public=$("$build/tools/tallowbrook-seal" public-key "$key")
  cmake -S "$repo" -B "$build" -DTB_RELEASE_PUBLIC_KEY="$public" >/dev/null
  cmake --build "$build" -j "$jobs" --target tallowbrook "$@"

  rm -rf "$app"
  "$repo/tools/assemble-bundle" --build "$build" --scripts "$repo/demo/scripts" --key "$key" \
    --output "$app"
  # The build tree is root's; the account only needs to read the bundle.
  [ "$(id -u)" -ne 0 ] || chmod -R go+rX "$app"
  shell=$app/Contents/MacOS/tallowbrook
}

prepare_account() {
  local account=$1
  if [ "$(id -u)" -eq 0 ]; then
    private_login_account "$account" || refused=1
    uid=$(id -u "$account")
    home=$(getent passwd "$account" | cut -d: -f6)
    as_user_prefix=("$build/tools/run-unprivileged" "$account")
  else
    uid=$(id -u)
    home=$(getent passwd "$uid" | cut -d: -f6)
    [ -d "/run/user/$uid" ] || fail "there is no /run/user/$uid (log in normally, or run as root)"
    as_user_prefix=()
  fi
}

as_user() { "${as_user_prefix[@]}" "$@"; }

refuse_unless_prepared() {
  [ "$refused" -eq 0 ] || exit 1
}

# The web engine shows pages from a bubblewrap sandbox that needs user namespaces. Where the
# machine forbids them (some containers), it runs without it, and says so.
choose_engine_sandbox() {
  if ! as_user bwrap --unshare-all --die-with-parent --ro-bind / / true 2>/dev/null; then
    say "this machine allows no user namespaces: the web engine runs without its sandbox here"
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  fi
}

# The account's session: a fresh session bus of its own (so a second launch finds the first), the
# display given, nothing else of this shell's environment.
session_prefix() {
  session=("${as_user_prefix[@]}" env -i HOME="$home" USER="$(id -un "$uid")" PATH=/usr/bin:/bin
    XDG_RUNTIME_DIR="/run/user/$uid" DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"}
    ${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:+WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1}
    NO_AT_BRIDGE=1 dbus-run-session --)
}

run_in_session() {
  session_prefix
  "${session[@]}" "$@"
}

start_private_display() {
  private_display "$1" "$uid" 1400x1000x24
  private_display_check "$uid" "$1"
}

# Every process started from the bundle: the shell, its helpers and the server.
bundle_processes() {
  local pid found=
  for pid in $(pgrep -f -- "$app/Contents/" || true); do
    [ "$pid" = "$$" ] || found="$found $pid"
  done
  echo "$found"
}

# Without a window manager the X server gives the keyboard to the window it is told to.
focus() {
  xdotool windowfocus --sync "$1"
  sleep 0.3
}

keys() {
  xdotool key --clearmodifiers --delay 150 "$@"
}
