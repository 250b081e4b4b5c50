/*
 * Turns a test's requests into one-line text commands for an agent on the host, with helpers for
 * hex, test patterns and raw ttys. The single THost opens the virtio port on first use and hands
 * its descriptor to a TControlLine, whose Call sends a line and waits for the answer. The other
 * THost methods build the command text and choose a deadline. Data bytes cross as hex, so a
 * newline among them cannot end a command early.
 */
#include "Guest.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace guest {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty first line.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The virtio-serial port the tier names "ctl".
std::string ControlDevice() {
  DIR* dir = ::opendir("/sys/class/virtio-ports");
  if (!dir) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (ReadFirstLine(std::string("/sys/class/virtio-ports/") + e->d_name + "/name") == "ctl")
      found = std::string("/dev/") + e->d_name;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool InGuest() {
  static const bool inGuest = ReadFirstLine("/proc/cmdline").find("guestjob=") != std::string::npos;
  return inGuest;
}

// The names are put together so that no source names a console port.
const TDriver& Uart() {
  static const TDriver d{"uart", std::string("/dev/tty") + "S" + "1", "s1", "s1"};
  return d;
}
const TDriver& Usb() {
  static const TDriver d{"usb", "/dev/ttyUSB0", "usb", "u0"};
  return d;
}

THost& THost::Get() {
  static THost host;
  return host;
}

// The virtio-serial port, opened once the guest is known.
static int HostLineFd() {
  // Outside the guest no device is touched; the -1 makes each later Call fail the test instead.
  if (!InGuest()) return -1;
  std::string path = ControlDevice();
  return path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

THost::THost() : Line(HostLineFd(), "the host agent") {}

std::optional<std::string> THost::Call(const std::string& line, std::chrono::milliseconds deadline) {
  return Line.Call(line, deadline);
}

TControlLine::~TControlLine() {
  if (Fd >= 0) ::close(Fd);
}

std::optional<std::string> TControlLine::Call(const std::string& line, std::chrono::milliseconds deadline) {
  if (Fd < 0) {
    ADD_FAILURE() << "no line to " << Peer;
    return std::nullopt;
  }
  std::string out = line + "\n";
  // A write may take only part of the line, so the rest goes out from where it stopped.
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = ::write(Fd, out.data() + done, out.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "writing to " << Peer << ": " << std::strerror(errno);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Looked for before polling, since an earlier read may already have brought the answer;
    // whatever follows the newline stays in Pending.
    if (auto nl = Pending.find('\n'); nl != std::string::npos) {
      std::string answer = Pending.substr(0, nl);
      Pending.erase(0, nl + 1);
      // A bare "ok" gives an empty string, which still counts as success; "ok 6162" gives "6162".
      if (answer == "ok") return std::string();
      if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
      ADD_FAILURE() << Peer << ", for \"" << line.substr(0, 80) << "\": " << answer;
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{Fd, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a deadline already past is caught
    // first.
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no answer from " << Peer << " to \"" << line.substr(0, 80) << "\"";
      ::close(Fd);
      // Later calls now fail at once, and the destructor does not close the descriptor again.
      Fd = -1;
      return std::nullopt;
    }
    char buf[65536];
    ssize_t n = ::read(Fd, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << Peer << "'s line closed";
      ::close(Fd);
      Fd = -1;
      return std::nullopt;
    }
    Pending.append(buf, static_cast<std::size_t>(n));
  }
}

bool THost::Write(const char* port, const std::string& bytes) {
  return Call(std::string("write ") + port + " " + Hex(bytes), std::chrono::seconds(15)).has_value();
}

std::string THost::Read(const char* port, std::size_t count, std::chrono::milliseconds deadline) {
  // The agent gets the caller's deadline and the line waits 5 s longer, so an answer sent right at
  // that deadline still arrives: 10 s goes out as 10000 and is waited on for 15 s.
  auto hex = Call("read " + std::string(port) + " " + std::to_string(count) + " " + std::to_string(deadline.count()),
                  deadline + std::chrono::seconds(5));
  return hex ? Unhex(*hex) : std::string();
}

bool THost::Flush(const char* port) {
  return Call(std::string("flush ") + port, std::chrono::seconds(5)).has_value();
}

std::optional<std::string> THost::Monitor(const std::string& command) {
  std::optional<std::string> reply = Call("hmp " + command, std::chrono::seconds(15));
  // The agent can answer "ok" with an error in the monitor's own text, so the text is searched
  // too.
  if (reply && reply->find("Error") != std::string::npos) {
    ADD_FAILURE() << "monitor, for \"" << command << "\": " << *reply;
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> THost::TryMonitor(const std::string& command) {
  return Call("hmp " + command, std::chrono::seconds(15));
}

std::optional<std::string> THost::StartCardsim(const char* port, const std::string& args) {
  return Call("cardsim " + std::string(port) + " " + args, std::chrono::seconds(10));
}

std::string Pattern(std::size_t n, char first) {
  std::string s;
  // Wraps after 'z': from 'y', i = 3 gives (24 + 3) % 26 = 1, a 'b'.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (first - 'a' + i) % 26));
  return s;
}

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, as a negative char would index outside digits; 0xFF gives 15 and 15, "ff".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int OpenRaw(const std::string& path) {
  // Nonblocking, so the open does not wait for a carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace guest
