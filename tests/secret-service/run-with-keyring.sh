#!/usr/bin/env bash
# Runs one command against a private Secret Service, so that tests of the API-key
# store meet a real one and never the user's own keyring.
#
#   run-with-keyring.sh [--unlocked|--locked|--no-service] [--] command [args...]
#
#   --unlocked   (default) a session bus with gnome-keyring on it, its login keyring
#                unlocked with a fixed password;
#   --locked     the same daemon started without --unlock: the login keyring exists
#                (from an earlier unlocked run on the same KEST_KEYRING_DIR) but is
#                locked, and no prompt can be shown (no DISPLAY);
#   --no-service a session bus on which nothing owns org.freedesktop.secrets.
#
# When dbus-daemon, gnome-keyring-daemon or dbus-send is missing, the command runs
# with KEST_TEST_KEYRING=unavailable and no session bus instead.
#
# The keyring files live in $KEST_KEYRING_DIR when it is set (so that a later run
# finds the same keyring), else in a temporary directory removed at the end. The
# command gets DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of the private bus,
# KEST_TEST_KEYRING=<state>, and no DISPLAY or WAYLAND_DISPLAY; everything else of
# its environment (HOME included) is left as given. The bus and the keyring are
# killed when the command ends; the command's exit status is returned.
set -u

state=unlocked
case "${1:-}" in
  --unlocked) shift ;;
  --locked) state=locked; shift ;;
  --no-service) state=no-service; shift ;;
esac
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
  echo "usage: $0 [--unlocked|--locked|--no-service] [--] command [args...]" >&2
  exit 2
fi
# Without the tools the command still runs, told so by KEST_TEST_KEYRING, and the
# tests that need a Secret Service skip.
for tool in dbus-daemon gnome-keyring-daemon dbus-send; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-with-keyring: $tool is not installed; running without a Secret Service" >&2
    exec env -u DBUS_SESSION_BUS_ADDRESS KEST_TEST_KEYRING=unavailable "$@"
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kest-keyring-XXXXXX") || exit 2
data=${KEST_KEYRING_DIR:-$work/data}
mkdir -p "$work/run" "$work/home" "$data"
chmod 700 "$work/run"
bus_pid=
keyring_pid=

cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$keyring_pid" ] && wait "$keyring_pid" 2>/dev/null
  [ -n "$bus_pid" ] && wait "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A session bus that activates nothing: no service directories are listed.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$work/address" </dev/null >/dev/null 2>"$work/bus.log" &
bus_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/address" ] && break
  sleep 0.025
done
if [ ! -s "$work/address" ]; then
  echo "run-with-keyring: the session bus did not start" >&2
  cat "$work/bus.log" >&2
  exit 2
fi
address=$(head -n 1 "$work/address")

if [ "$state" != no-service ]; then
  unlock=--unlock
  [ "$state" = locked ] && unlock=
  # gnome-keyring reads the unlock password from standard input; an empty one
  # unlocks nothing.
  printf 'kest-test-password' | env -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$work/home" XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$work/run" \
    DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --foreground $unlock --components=secrets \
    >"$work/keyring.log" 2>&1 &
  keyring_pid=$!
  owned=
  for _ in $(seq 1 400); do
    if DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
         | grep -q 'boolean true'; then
      owned=1
      break
    fi
    sleep 0.025
  done
  if [ -z "$owned" ]; then
    echo "run-with-keyring: gnome-keyring did not come up on the bus" >&2
    cat "$work/keyring.log" >&2
    exit 2
  fi
fi

env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS="$address" \
  XDG_RUNTIME_DIR="$work/run" KEST_TEST_KEYRING="$state" "$@"
status=$?
exit $status
