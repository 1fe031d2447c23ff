# Shared by the CI scripts and the README's Quick start, sourced: installing
# the Debian packages a fresh machine lacks, with at most one package list
# update per script.
#
#   need cmake cmake                      # a command, or
#   need /usr/include/zlib.h zlib1g-dev   # a file that a package provides
#   install_needed [APT-GET OPTIONS]      # installs what was found missing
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
