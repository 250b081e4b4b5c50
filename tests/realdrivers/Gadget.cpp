/*
 * Gives the tests the device side of each USB gadget, and its plug. Environment variables name the
 * host's tty nodes, the control sockets and the configfs files. Commands to the FT232R and the
 * chips go as text lines over one connection per device, which is opened at first use and kept in
 * a function's static, so its state carries over from case to case. TDeviceEnd chooses a control
 * line or the ACM function's tty once, when it is built, and sends, reads, holds and releases
 * through that.
 */
#include "Gadget.h"

#include "Await.h"

#include <sys/socket.h>
#include <termios.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace guest {
namespace {

// An unset variable reads as an empty string, since a std::string cannot be built from the null
// that getenv returns.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Gives -1 outside the guest, for an empty path and when the connection fails, so callers test one
// value only.
int ConnectTo(const std::string& path) {
  if (!InGuest() || path.empty()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared struct in
  // place, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The configfs file that binds a gadget, and the controller it names.
struct TBinding {
  std::string File, Controller;
};

// GADGET_NAME_*: the gadget's name as the wrapper has it, in capitals.
std::string VariableOf(const TDriver& gadget, const char* what) {
  std::string name = gadget.Name;
  // toupper is defined only for EOF and unsigned char values, so a negative char must be cast
  // first. With "UDC", the name "ch341" becomes GADGET_CH341_UDC.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "GADGET_" + name + "_" + what;
}

// With the variables unset both strings are empty; WriteTo then cannot open the file and fails the
// test.
TBinding BindingOf(const TDriver& gadget) {
  return {Env(VariableOf(gadget, "UDC_FILE").c_str()), Env(VariableOf(gadget, "UDC").c_str())};
}



bool WriteTo(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // The stream buffers the text, so a refusal by the kernel shows only once it is flushed; the
  // check has to come after this.
  out.flush();
  if (!out) ADD_FAILURE() << "writing \"" << text << "\" to " << file;
  return static_cast<bool>(out);
}

}  // namespace

// Gadgets are told apart by the address of these statics, not by name: a copy of a TDriver would
// not be recognised. The node is read from the environment at the first call and stays fixed from
// then on.
const TDriver& GadgetFtdi() {
  static const TDriver d{"ftdi", Env("GADGET_FTDI_TTY"), nullptr, nullptr};
  return d;
}

const TDriver& GadgetAcm() {
  static const TDriver d{"acm", Env("GADGET_ACM_TTY"), nullptr, nullptr};
  return d;
}

std::string AcmGadgetSide() { return Env("GADGET_GS_TTY"); }

const TDriver& GadgetPl2303() {
  static const TDriver d{"pl2303", Env("GADGET_PL2303_TTY"), nullptr, nullptr};
  return d;
}

const TDriver& GadgetCh341() {
  static const TDriver d{"ch341", Env("GADGET_CH341_TTY"), nullptr, nullptr};
  return d;
}

const TDriver& GadgetCp2102() {
  static const TDriver d{"cp2102", Env("GADGET_CP2102_TTY"), nullptr, nullptr};
  return d;
}

bool IsChip(const TDriver& gadget) {
  return &gadget == &GadgetPl2303() || &gadget == &GadgetCh341() || &gadget == &GadgetCp2102();
}

TChip::TChip(const std::string& socket, const std::string& name) : Line(ConnectTo(socket), name) {}

TChip& TChip::Of(const TDriver& gadget) {
  // All three connections are made at the first call, whichever chip is asked for.
  static TChip pl2303(Env("GADGET_PL2303_CTL"), "the PL2303"), ch341(Env("GADGET_CH341_CTL"), "the CH340"),
      cp2102(Env("GADGET_CP2102_CTL"), "the CP2102");
  if (&gadget == &GadgetPl2303()) return pl2303;
  if (&gadget == &GadgetCh341()) return ch341;
  // A reference must be returned in any case, so a gadget that is no chip fails the test and still
  // gets the CP2102's line.
  if (&gadget != &GadgetCp2102()) ADD_FAILURE() << gadget.Name << " is no chip gadget";
  return cp2102;
}

bool TChip::Send(const std::string& bytes) {
  // Success is that a reply came at all; its text is not looked at. The bytes travel as hex, so
  // spaces and control characters cannot break up the command.
  return Line.Call("write " + Hex(bytes), std::chrono::seconds(10)).has_value();
}

bool TChip::SendWithStatus(const std::string& flags, const std::string& bytes) {
  return Line.Call("error " + flags + " " + Hex(bytes), std::chrono::seconds(10)).has_value();
}

bool TChip::SetModem(const std::string& lines) {
  return Line.Call("modem " + lines, std::chrono::seconds(10)).has_value();
}

bool TChip::Idle() { return Line.Call("idle 5000", std::chrono::seconds(10)).has_value(); }

bool TChip::Hold(bool on) { return Line.Call(on ? "hold on" : "hold off", std::chrono::seconds(10)).has_value(); }

std::string TChip::Received(std::size_t count, std::chrono::milliseconds deadline) {
  // The far end gets the deadline in milliseconds and the call itself waits five seconds longer,
  // so a short read can still be answered: 10 s sends 10000 and waits 15 s. A failed call gives an
  // empty string, as does a read that got nothing.
  auto hex = Line.Call("read " + std::to_string(count) + " " + std::to_string(deadline.count()),
                       deadline + std::chrono::seconds(5));
  return hex ? Unhex(*hex) : std::string();
}

bool TChip::Flush() { return Line.Call("flush", std::chrono::seconds(10)).has_value(); }

std::map<std::string, std::string> TChip::State() {
  std::map<std::string, std::string> state;
  std::istringstream words(Line.Call("state", std::chrono::seconds(10)).value_or(""));
  // Each word is split at its first '=', so "dtr=1" sets state["dtr"] to "1". Words without '='
  // are skipped, a repeated key keeps its last value, and a failed call leaves the map empty.
  for (std::string w; words >> w;)
    if (auto eq = w.find('='); eq != std::string::npos) state[w.substr(0, eq)] = w.substr(eq + 1);
  return state;
}

std::string TChip::Requests() { return Line.Call("requests", std::chrono::seconds(10)).value_or(""); }

TFt232r& TFt232r::Get() {
  static TFt232r device;
  return device;
}

TFt232r::TFt232r() : Line(ConnectTo(Env("GADGET_FTDI_CTL")), "the FT232R") {}

bool TFt232r::Send(const std::string& bytes) {
  return Line.Call("write " + Hex(bytes), std::chrono::seconds(10)).has_value();
}

bool TFt232r::SendWithStatus(const std::string& flags, const std::string& bytes) {
  return Line.Call("error " + flags + " " + Hex(bytes), std::chrono::seconds(10)).has_value();
}

bool TFt232r::SetModem(unsigned status) {
  char hex[8];
  // The mask keeps the number to two hex digits: CTS and DSR, 0x10 | 0x20, go out as "modem 30".
  std::snprintf(hex, sizeof hex, "%02x", status & 0xFF);
  return Line.Call(std::string("modem ") + hex, std::chrono::seconds(10)).has_value();
}

std::string TFt232r::Received(std::size_t count, std::chrono::milliseconds deadline) {
  auto hex = Line.Call("read " + std::to_string(count) + " " + std::to_string(deadline.count()),
                       deadline + std::chrono::seconds(5));
  return hex ? Unhex(*hex) : std::string();
}

bool TFt232r::Flush() { return Line.Call("flush", std::chrono::seconds(10)).has_value(); }

bool TFt232r::Pace(bool on) { return Line.Call(on ? "pace on" : "pace off", std::chrono::seconds(10)).has_value(); }

std::map<std::string, std::string> TFt232r::State() {
  std::map<std::string, std::string> state;
  std::istringstream words(Line.Call("state", std::chrono::seconds(10)).value_or(""));
  for (std::string w; words >> w;)
    if (auto eq = w.find('='); eq != std::string::npos) state[w.substr(0, eq)] = w.substr(eq + 1);
  return state;
}

TDeviceEnd::TDeviceEnd(const TDriver& gadget) : Ftdi(&gadget == &GadgetFtdi()) {
  if (IsChip(gadget)) Chip = &TChip::Of(gadget);
  if (Ftdi || Chip) return;
  // Whatever is neither the FT232R nor a chip is taken as the ACM function. If the tty does not
  // open, Tty stays negative and Ready() is false.
  Tty = OpenRaw(AcmGadgetSide());
}

// Only the tty belongs to this object; the control lines are shared and outlive it.
TDeviceEnd::~TDeviceEnd() {
  if (Tty >= 0) ::close(Tty);
}

bool TDeviceEnd::Send(const std::string& bytes) {
  if (Ftdi) return TFt232r::Get().Send(bytes);
  if (Chip) return Chip->Send(bytes);
  std::size_t done = 0;
  // A write may take only part of the bytes, so each try goes on from done. EAGAIN means the tty
  // is full and is tried again until the deadline; another error ends the loop early, and the
  // count below then reports it.
  testsupport::Await([&] {
    ssize_t n = ::write(Tty, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    return done == bytes.size() || (n < 0 && errno != EAGAIN);
  }, std::chrono::seconds(10));
  if (done != bytes.size()) ADD_FAILURE() << "writing to " << AcmGadgetSide() << ": " << done << " of " << bytes.size();
  return done == bytes.size();
}

std::string TDeviceEnd::Received(std::size_t count, std::chrono::milliseconds deadline) {
  if (Ftdi) return TFt232r::Get().Received(count, deadline);
  if (Chip) return Chip->Received(count, deadline);
  std::string got;
  testsupport::Await([&] {
    char buf[4096];
    // Never asks for more than is still missing, so later bytes stay in the tty for the next call.
    // For 5000 bytes the first read asks for 4096, and after a full one the next asks for 904.
    ssize_t n = ::read(Tty, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.size() >= count;
  }, deadline);
  return got;
}

// The ACM function needs no command: its tty fills up as long as nobody reads it, so this just
// returns true.
bool TDeviceEnd::Hold() {
  if (Chip) return Chip->Hold(true);
  return !Ftdi || TFt232r::Get().Pace(true);
}

// The hold is lifted before the flush, so what comes in between the two is dropped as well. On the
// ACM tty both unread input and unsent output are discarded.
void TDeviceEnd::Release() {
  if (Chip) {
    Chip->Hold(false);
    Chip->Flush();
  } else if (Ftdi) {
    TFt232r::Get().Pace(false);
    TFt232r::Get().Flush();
  } else if (Tty >= 0) {
    ::tcflush(Tty, TCIOFLUSH);
  }
}

// A bare newline names no controller, which unbinds the gadget. An empty text would not do, as the
// stream would then write nothing to the file.
bool Unplug(const TDriver& gadget) { return WriteTo(BindingOf(gadget).File, "\n"); }

// Binds the gadget again by writing the name of its controller, taken from the environment and not
// from what the file held before Unplug.
bool PlugIn(const TDriver& gadget) {
  const TBinding b = BindingOf(gadget);
  return WriteTo(b.File, b.Controller + "\n");
}

}  // namespace guest
