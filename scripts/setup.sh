# Sourced by ./run, ./test, ./bench/run and ./fuzz/run: installs what is
# missing from Debian's packages, then configures and builds into a build
# directory.
set -euo pipefail

PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins ser2net
  libgtest-dev libgmock-dev libxkbcommon-x11-0 libxcb-cursor0 fonts-dejavu-core
  dpkg-dev file desktop-file-utils)

# Only the fuzz targets need clang and its libFuzzer runtime.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Only the real-driver tier (scripts/guest/) needs QEMU, Debian's kernel
# (its image and modules boot the guest) and what builds its initramfs.
GUEST_PACKAGES=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod xz-utils python3)

# Only the benchmarks need the peer libraries they compare against.
BENCH_PACKAGES=(qt6-serialport-dev libserialport-dev)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    # ser2net's package enables a service that serves /dev/ttyS0, often the
    # console: the tests run ser2net of their own, so nothing may start it.
    local policy=/usr/sbin/policy-rc.d made_policy=
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
      as_root chmod 755 "$policy"
      made_policy=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    if [ -n "$made_policy" ]; then as_root rm -f "$policy"; fi
  fi
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
