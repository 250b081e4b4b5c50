# Sourced by ./run, ./test, ./bench/run and ./fuzz/run: installs what is
# missing from Debian's packages, then configures and builds into a build
# directory.
set -euo pipefail

PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins nlohmann-json3-dev ser2net
  libgtest-dev libgmock-dev libxkbcommon-x11-0 libxcb-cursor0 fonts-dejavu-core
  dpkg-dev file desktop-file-utils locales help2man man-db python3 python3-junitparser)

# A soak's picture: charts, drawn into SVG.
PACKAGES+=(qt6-charts-dev libqt6svg6-dev)

# What scripts/packages builds and checks the Debian packages with.
PACKAGES+=(build-essential debhelper lintian)

# Only the fuzz targets need clang and its libFuzzer runtime.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Only the real-driver tier (scripts/guest/) needs QEMU, Debian's kernel
# (its image and modules boot the guest) and what builds its initramfs.
GUEST_PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod xz-utils python3)

# Only the benchmarks need the peer libraries they compare against.
BENCH_PACKAGES=(qt6-serialport-dev libserialport-dev libboost-dev)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing [--no-recommends] [package...]: the project's packages and
# these, where they are missing. --no-recommends leaves out what the named
# packages only recommend (a kernel's firmware, an emulator's GUI).
install_missing() {
  local apt_opts=(-o DPkg::Lock::Timeout=600)  # a fresh machine may still be updating itself
  if [ "${1:-}" = --no-recommends ]; then
    apt_opts+=(--no-install-recommends)
    shift
  fi
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get "${apt_opts[@]}" update -qq
  # ser2net's package enables a service that serves /dev/ttyS0, often the
  # console: the tests run ser2net of their own, so nothing may start it,
  # now or at the next boot.
  local policy=/usr/sbin/policy-rc.d made_policy= status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
    made_policy=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq "${missing[@]}" >/dev/null ||
    status=$?
  # Never left behind: it would keep every service on the machine from starting.
  if [ -n "$made_policy" ]; then as_root rm -f "$policy"; fi
  if [ "$status" != 0 ]; then
    echo "apt-get install failed (status $status): ${missing[*]}" >&2
    return "$status"
  fi
  if [[ " ${missing[*]} " == *" ser2net "* ]]; then
    as_root systemctl disable ser2net.service >/dev/null 2>&1 || true
    as_root rm -f /etc/systemd/system/multi-user.target.wants/ser2net.service
    as_root update-rc.d ser2net disable >/dev/null 2>&1 || true
  fi
}

# configure_and_build DIR [--target "TARGET..."] [cmake options...]: all of
# it, or only the targets named (and what they need).
configure_and_build() {
  local dir=$1
  shift
  local targets=()
  if [ "${1:-}" = --target ]; then
    read -r -a targets <<<"$2"
    targets=(--target "${targets[@]}")
    shift 2
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}
