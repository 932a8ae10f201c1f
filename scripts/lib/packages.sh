# Sourced by the scripts in scripts/: makes sure the Debian packages a script
# needs are installed.
#
# ensure_packages <package>...
#   Returns at once when every package is installed. Otherwise, as root with
#   apt-get, installs the missing ones (without recommended packages, so
#   every package whose files are used must be named); as anyone else, names
#   them with the command that installs them and fails.
#
# Another apt-get or dpkg may hold the package lock (an unattended upgrade,
# a second checkout installing at the same time): each apt-get waits for it,
# for at most VEXA_APT_LOCK_TIMEOUT seconds (default 600) in all, says that it
# is waiting, and says so again when it gives up.

vexa_apt_lock_pattern='Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock'

# vexa_apt_get <deadline in epoch seconds> <apt-get arguments>...
vexa_apt_get() {
  local deadline=$1 said=0 out rc remaining
  shift
  while :; do
    remaining=$(( deadline - $(date +%s) ))
    # apt-get can wait for the dpkg lock itself (DPkg::Lock::Timeout) but
    # not for the package-list and download locks, and it waits without a
    # word when its output is not a terminal: every lock is retried here.
    out=$(apt-get "$@" 2>&1)
    rc=$?
    [ $rc -eq 0 ] && return 0
    if grep -q -E "$vexa_apt_lock_pattern" <<<"$out"; then
      if [ "$(date +%s)" -lt "$deadline" ]; then
        if [ $said -eq 0 ]; then
          echo "== waiting for the package lock (at most $remaining s more):" \
               "$(grep -m 1 -E "$vexa_apt_lock_pattern" <<<"$out")"
          said=1
        fi
        sleep 5
        continue
      fi
      printf '%s\n' "$out" >&2
      echo "gave up after waiting ${VEXA_APT_LOCK_TIMEOUT:-600} s for the package lock" \
           "held by another apt-get or dpkg; run again when it is free" >&2
      return $rc
    fi
    printf '%s\n' "$out" >&2
    return $rc
  done
}

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "== installing: ${missing[*]}"
  local deadline=$(( $(date +%s) + ${VEXA_APT_LOCK_TIMEOUT:-600} ))
  export DEBIAN_FRONTEND=noninteractive
  vexa_apt_get "$deadline" update -qq &&
    vexa_apt_get "$deadline" install -y -qq --no-install-recommends "${missing[@]}" || {
      echo "package installation failed: ${missing[*]}" >&2
      return 1
    }
}
