# The Debian packages the build and every test stage need, and one way to make sure they are
# here. Sourced by scripts/test.sh (README's test command) and by .ci/run.
vq_packages=(cmake g++ ninja-build libgtest-dev python3 python3-pytest python3-pytest-xdist
  clang libclang-rt-14-dev mandoc groff-base man-db dpkg-dev lintian zsh bash-completion
  jq strace procps bindfs e2fsprogs mount util-linux
  cron faketime tzdata
  g++-mingw-w64-x86-64 wine wine64 unzip
  slurmctld slurmd slurm-client munge iproute2)

# Installs whatever of the list is missing when it can (root, with apt-get at hand); otherwise
# names what is missing and how to install it, and fails before anything is built.
vq_ensure_packages() {
  local missing=() p
  if ! command -v dpkg-query >/dev/null; then
    echo "velquint: cannot check packages here (no dpkg-query); the tests need, from Debian:" >&2
    echo "  ${vq_packages[*]}" >&2
    return 1
  fi
  for p in "${vq_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
    return
  fi
  echo "velquint: missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  return 1
}
