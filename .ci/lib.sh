# Shared by the CI scripts and the README's Quick start, sourced: installing the
# Debian packages a fresh machine lacks, with one package list update per script.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

apt_updated=""
# install_packages [APT-GET OPTIONS] PACKAGE...
install_packages() {
  if [ -z "$apt_updated" ]; then
    $SUDO apt-get update
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "$@"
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
