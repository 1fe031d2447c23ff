# Shared by the CI scripts, sourced: installing the Debian packages a fresh
# machine lacks, with one package list update per script.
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
