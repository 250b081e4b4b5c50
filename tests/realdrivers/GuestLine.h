#pragma once
// A component on one of the guest's real lines, and what it delivered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Await.h"

#include "ComponentHarness.h"
#include "Guest.h"
#include "PelComm32.h"
#include "PtyPair.h"

namespace guest {

// The component's text for a break alone, and for an overrun with it.
inline const std::string BreakText = "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16";
inline const std::string OverrunText = "Comm Event: CE_OVERRUN and EV_ERR Unknown EvtMask, EvtMask = 18";

// A line's frame as a case names it: data bits, parity and stop bits.
struct TFrame {
  const char* Name;
  pelcomm::TvDataBits Bits;
  pelcomm::TvParity Parity;
  pelcomm::TvStopBits Stop;
};
inline const TFrame Frame8N1{"8N1", pelcomm::TvDataBits::_8, pelcomm::TvParity::None, pelcomm::TvStopBits::_1};

inline bool OpenOn(pelcomm::TPelComm32& comm, const std::string& device,
                   pelcomm::TvBaudRate rate = pelcomm::TvBaudRate::___9600, const TFrame& frame = Frame8N1) {
  comm.Device = device;
  comm.BaudRate = rate;
  comm.DataBits = frame.Bits;
  comm.Parity = frame.Parity;
  comm.StopBits = frame.Stop;
  return comm.OpenPort();
}

// A rate a case asks for: one of the component's table, by its place
// there, or one beyond it in bits per second.
struct TAskedRate {
  unsigned BitsPerSecond;
  std::optional<pelcomm::TvBaudRate> Tabled;
};

// Each rate of the component's table, then these beyond it.
inline std::vector<TAskedRate> TableAnd(std::initializer_list<unsigned> beyond) {
  std::vector<TAskedRate> rates;
  for (std::size_t i = 0; i < std::size(pelcomm::BaudRates); ++i)
    rates.push_back({pelcomm::BaudRates[i], static_cast<pelcomm::TvBaudRate>(i)});
  for (unsigned r : beyond) rates.push_back({r, std::nullopt});
  return rates;
}

// The blocks a case got: texts as they are, data as text where it is
// printable and in hex where it is not.
inline std::string ShownBlocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& b : blocks) {
    if (!out.empty()) out += " | ";
    const bool printable = std::all_of(b.begin(), b.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    out += printable ? b : Hex(b);
  }
  return out;
}

// A second descriptor on the device, beside the component (root passes the
// exclusive-use flag): to read the line's state and the driver's counters.
class TSideView {
 public:
  explicit TSideView(const std::string& device) : Fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~TSideView() {
    if (Fd >= 0) ::close(Fd);
  }
  TSideView(const TSideView&) = delete;
  TSideView& operator=(const TSideView&) = delete;
  int Get() const { return Fd; }
  serial_icounter_struct Counters() const {
    serial_icounter_struct c{};
    if (::ioctl(Fd, TIOCGICOUNT, &c) != 0) ADD_FAILURE() << "TIOCGICOUNT failed";
    return c;
  }

 private:
  int Fd;
};

// Opens the device raw and reads until it has been quiet for 300 ms (3 s at
// most): what a case before left in the model's FIFO comes out when the
// port starts up again, and must not reach the next case. A gadget that
// says it has sent all it had needs less.
inline bool QuietLine(const std::string& device, std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
  TSideView side(device);
  if (side.Get() < 0) return false;
  termios t{};
  if (::tcgetattr(side.Get(), &t) != 0) return false;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(side.Get(), TCSANOW, &t) != 0) return false;
  for (int i = 0; i < 10; ++i) {
    pollfd pf{side.Get(), POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(quiet.count())) == 0) return true;
    char buf[4096];
    if (::read(side.Get(), buf, sizeof buf) < 0 && errno != EAGAIN) return false;
  }
  return false;
}

// A device node that has just come back may refuse an open for a moment,
// until its driver has set the port up: true once a plain open works.
inline bool OpensAgain(const std::string& device) {
  int error = 0;
  const bool opens = testsupport::Await([&] {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return false;
    }
    ::close(fd);
    return true;
  }, std::chrono::seconds(10));
  if (!opens) ADD_FAILURE() << device << " does not open: " << std::strerror(error);
  return opens;
}

// The component on a driver's device; every case starts with both ends of
// the line quiet.
class TGuestLineTest : public ::testing::Test {
 protected:
  void SetUpOn(const TDriver& driver, std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
    ASSERT_FALSE(driver.Device.empty()) << "no " << driver.Name << " device: the gadget cases run under with-gadgets";
    Driver = &driver;
    ASSERT_TRUE(QuietLine(driver.Device, quiet)) << "the line does not go quiet";
    if (driver.HostPort) {
      ASSERT_TRUE(Host().Flush(driver.HostPort));
    }
  }
  void TearDown() override { Comm.ClosePort(); }
  static THost& Host() { return THost::Get(); }
  bool Open(pelcomm::TvBaudRate rate = pelcomm::TvBaudRate::___9600, const TFrame& frame = Frame8N1) {
    return OpenOn(Comm, Driver->Device, rate, frame);
  }
  bool Open(const TFrame& frame) { return Open(pelcomm::TvBaudRate::___9600, frame); }
  // A rate beyond the table goes as bits per second, beside the table's
  // first.
  bool OpenAsking(const TAskedRate& rate) {
    Comm.BitsPerSecond = rate.Tabled ? 0 : rate.BitsPerSecond;
    return Open(rate.Tabled.value_or(pelcomm::TvBaudRate{}));
  }
  // Two writes of 60000 bytes on a line that takes them slowly: true once
  // the driver holds part of them. Its side view is closed again, as a
  // descriptor of its own would keep the node of an unplugged device.
  bool HoldAWrite() {
    const std::vector<char> large(60000, 0x3C);
    Comm.ReceDelay = 0;
    for (int i = 0; i < 2; ++i)
      if (!Comm.SendData(large.data(), static_cast<std::uint16_t>(large.size()))) return false;
    TSideView side(Driver->Device);
    const bool held = testsupport::Await([&] {
      int queued = 0;
      return ::ioctl(side.Get(), TIOCOUTQ, &queued) == 0 && queued > 0;
    }, std::chrono::seconds(10));
    if (!held) ADD_FAILURE() << "the write is not held";
    return held;
  }

  const TDriver* Driver = nullptr;
  testsupport::TNoRealPorts NoPorts;
  pelcomm::TPelComm32 Comm;
  testsupport::TReceived Got{Comm};
};

}  // namespace guest
