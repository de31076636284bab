# Sourced by the benchmarks' run scripts: installs the Debian packages they
# name, unless KESTRILON_SKIP_INSTALL=1 says the machine is prepared.
bench_install_packages() {
  if [ "${KESTRILON_SKIP_INSTALL:-0}" != "1" ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update
    $sudo apt-get install -y "$@"
  fi
}
