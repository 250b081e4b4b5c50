// The kernel driver behind a tty: one lookup for the port list and for the
// rate a line really runs at, so the two never name different drivers.
#include <filesystem>
#include <system_error>

#include "PortList.h"

namespace ports {

namespace fs = std::filesystem;

namespace {

std::string LinkName(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

}  // namespace

bool IsKeptVirtualTty(const std::string& name) { return name.starts_with("rfcomm") || name.starts_with("ttyGS"); }

std::string TtyDriver(const std::string& name, const std::string& sys) {
  const fs::path tty = fs::path(sys) / "class" / "tty" / name;
  std::error_code ec;
  fs::path dir = fs::canonical(tty / "device", ec);
  if (ec) {
    // No device of its own: the tty driver's name, as /proc/tty/drivers has it.
    if (!IsKeptVirtualTty(name) || !fs::exists(tty, ec)) return {};
    return name.starts_with("rfcomm") ? "rfcomm" : "g_serial";
  }
  // Newer kernels put a port and a controller device of their own (the
  // serial-base bus) between a UART's tty and the hardware's driver.
  for (int depth = 0; depth < 4 && !dir.empty(); ++depth) {
    if (LinkName(dir / "subsystem") != "serial-base") return LinkName(dir / "driver");
    dir = dir.parent_path();
  }
  return {};
}

}  // namespace ports
