# Shared by the CI scripts and the README's Quick start, sourced: installing
# the Debian packages a fresh machine lacks, with at most one package list
# update per script, and running Windows programs under Wine headless.
#
#   need cmake cmake                      # a command, or
#   need /usr/include/zlib.h zlib1g-dev   # a file that a package provides
#   install_needed [APT-GET OPTIONS]      # installs what was found missing
#   wine_headless "$PWD/build-win/wine-prefix"   # Wine ready, in that prefix
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

needed=()
apt_updated=""

# need CHECK PACKAGE: PACKAGE is wanted unless CHECK, a command name or an
# absolute path, is already there.
need() {
  if [[ "$1" == /* ]]; then
    [ -e "$1" ] && return 0
  else
    command -v "$1" >/dev/null && return 0
  fi
  needed+=("$2")
}

# install_packages [APT-GET OPTIONS] PACKAGE...
install_packages() {
  if [ -z "$apt_updated" ]; then
    $SUDO apt-get update
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "$@"
}

# install_needed [APT-GET OPTIONS]: installs the packages need found missing.
install_needed() {
  if [ ${#needed[@]} -gt 0 ]; then install_packages "$@" "${needed[@]}"; fi
  needed=()
}

# install_missing PACKAGE...: installs those of the packages that are not
# installed yet; when all are, it neither updates the package list nor
# installs anything.
install_missing() {
  local wanted=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      wanted+=("$package")
  done
  if [ ${#wanted[@]} -gt 0 ]; then install_packages "${wanted[@]}"; fi
}

# add_deb_src: lets apt-get source fetch Debian's source packages, adding
# deb-src entries for the machine's Debian archives when it has none.
add_deb_src() {
  local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  grep -qsE '^(deb-src[[:space:]]|Types:.*deb-src)' "${lists[@]}" && return 0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  else
    sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  $SUDO apt-get update
  apt_updated=1
}

# wine_headless PREFIX: Wine runs from here on in the prefix PREFIX (an
# absolute path), made on first use, and its server stops when the script
# exits. Wine's diagnostics would mix into the standard error the tests check;
# Mono and Gecko are not needed by a console program, and without a display
# Wine could not offer to install them anyway.
wine_headless() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  # One may be left running for this prefix by an interrupted run.
  wineserver -p 2>/dev/null || true
  trap 'wineserver -k || true' EXIT
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1
  # Start Wine's background services here, so that they do not hold on to the
  # output of whatever runs next (a test runner, a build), which would then
  # wait for them for ever.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
