# Sourced by the README's commands: installs the Debian packages the build
# needs when they are missing (as root), or prints the apt-get line and stops.
PLIMB_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev locales
                libsndfile1-dev libssl-dev
                libcurl4-openssl-dev libarchive-dev
                juce-modules-source-data
                clang libclang-rt-14-dev ardour
                nodejs chromium-headless-shell
                libwebkit2gtk-4.1-dev libx11-dev libxcb1-dev xvfb xdotool imagemagick)

plimb_ensure_packages() {
  local missing=()
  local p
  for p in "${PLIMB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing missing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A decimal-comma locale for the tests that check number text does not depend
# on the process locale. Needs root to install; the tests skip without it.
plimb_ensure_comma_locale() {
  if locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    return 0
  fi
  if [ "$(id -u)" -eq 0 ] && command -v localedef >/dev/null; then
    localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
  fi
}
