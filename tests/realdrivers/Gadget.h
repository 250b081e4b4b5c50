#pragma once
// The USB gadgets the tier starts in the guest around the gadget cases
// (scripts/guest/with-gadgets, on dummy_hcd): an FT232R answered in user
// space for the real ftdi_sio, with a control line the cases drive, and
// the kernel's ACM function for the real cdc_acm. The nodes come from the
// GADGET_* variables the wrapper sets.
#include <chrono>
#include <map>
#include <string>

#include "Guest.h"

namespace guest {

const TDriver& GadgetFtdi();  // ftdi_sio, /dev/ttyUSBn
const TDriver& GadgetAcm();   // cdc_acm, /dev/ttyACMn
std::string AcmGadgetSide();  // the ACM function's own tty, /dev/ttyGS0

// The FT232R's control line. A failed command fails the test.
class TFt232r {
 public:
  static TFt232r& Get();
  // To the host, as many bytes to a packet as fit.
  bool Send(const std::string& bytes);
  // Each byte in a packet of its own whose line status has the flags
  // ("PE", "FE", "BI", "OE", joined by '+').
  bool SendWithStatus(const std::string& flags, const std::string& bytes);
  bool SetModem(unsigned status);  // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
  // Up to count bytes the host wrote, within the deadline.
  std::string Received(std::size_t count, std::chrono::milliseconds deadline);
  bool Flush();
  // Both directions at the line rate the driver set.
  bool Pace(bool on);
  // What the driver set: divisor ("ea88/0001"), baud (the chip's rate for
  // it), bits, parity, stop, dtr, rts, flow, queued.
  std::map<std::string, std::string> State();

 private:
  TFt232r();
  TControlLine Line;
};

// The device end of a gadget: the FT232R's control line, or the ACM
// function's tty, held open raw so data flows.
class TDeviceEnd {
 public:
  explicit TDeviceEnd(const TDriver& gadget);
  ~TDeviceEnd();
  TDeviceEnd(const TDeviceEnd&) = delete;
  TDeviceEnd& operator=(const TDeviceEnd&) = delete;
  bool Ready() const { return Ftdi || Tty >= 0; }
  int Fd() const { return Tty; }  // the ACM function's tty; -1 for the FT232R
  bool Send(const std::string& bytes);
  // Up to count bytes the host wrote, within the deadline.
  std::string Received(std::size_t count, std::chrono::milliseconds deadline);
  // The next writes are taken slowly, or not at all: the FT232R at its
  // line rate, the ACM function's tty left unread.
  bool Hold();
  // Drops what came so far, and ends a hold.
  void Release();

 private:
  bool Ftdi;
  int Tty = -1;
};

// The gadget off its controller, as a cable pulled out, and back on.
bool Unplug(const TDriver& gadget);
bool PlugIn(const TDriver& gadget);

}  // namespace guest
