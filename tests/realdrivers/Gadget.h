#pragma once
// The USB gadgets the tier starts in the guest around the gadget cases
// (scripts/guest/with-gadgets, on dummy_hcd): an FT232R answered in user
// space for the real ftdi_sio, with a control line the cases drive, the
// kernel's ACM function for the real cdc_acm, and a PL2303, a CH340 and a
// CP2102 (scripts/guest/chips.py) for the real pl2303, ch341 and cp210x.
// The nodes come from the GADGET_* variables the wrapper sets.
#include <chrono>
#include <map>
#include <string>

#include "Guest.h"

namespace guest {

const TDriver& GadgetFtdi();  // ftdi_sio, /dev/ttyUSBn
const TDriver& GadgetAcm();   // cdc_acm, /dev/ttyACMn
std::string AcmGadgetSide();  // the ACM function's own tty, /dev/ttyGS0
const TDriver& GadgetPl2303();  // pl2303 on a PL2303 (type TA)
const TDriver& GadgetCh341();   // ch341-uart on a CH340
const TDriver& GadgetCp2102();  // cp210x on a CP2102
bool IsChip(const TDriver& gadget);
// A case on a chip starts once the chip has sent all it had; the line is
// then quiet after a short wait.
inline constexpr std::chrono::milliseconds ChipQuiet{50};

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

// A chip's control line. A failed command fails the test.
class TChip {
 public:
  static TChip& Of(const TDriver& gadget);
  bool Send(const std::string& bytes);
  // Each byte with the line status flags ("PE", "FE", "BI", "OE", joined
  // by '+'), as the chip reports them: pl2303 in its interrupt's UART
  // state, cp210x in-band (event mode), ch341 not at all.
  bool SendWithStatus(const std::string& flags, const std::string& bytes);
  bool SetModem(const std::string& lines);  // "CTS+DSR+RI+DCD", "none"
  // The next writes are not taken (on), or taken again (off).
  bool Hold(bool on);
  // Once all it was given has gone out to the host.
  bool Idle();
  // Up to count bytes the host wrote, within the deadline.
  std::string Received(std::size_t count, std::chrono::milliseconds deadline);
  bool Flush();
  // What the driver set, as the chip decoded it: rate, format, dtr, rts,
  // esc (cp210x's event mode), prescaler and divisor (ch341), sent (pl2303).
  std::map<std::string, std::string> State();
  // The control requests so far, "type:request:value:index:length" each.
  std::string Requests();

  explicit TChip(const std::string& socket, const std::string& name);

 private:
  TControlLine Line;
};

// The device end of a gadget: the FT232R's or a chip's control line, or
// the ACM function's tty, held open raw so data flows.
class TDeviceEnd {
 public:
  explicit TDeviceEnd(const TDriver& gadget);
  ~TDeviceEnd();
  TDeviceEnd(const TDeviceEnd&) = delete;
  TDeviceEnd& operator=(const TDeviceEnd&) = delete;
  bool Ready() const { return Ftdi || Chip || Tty >= 0; }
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
  TChip* Chip = nullptr;
  int Tty = -1;
};

// The gadget off its controller, as a cable pulled out, and back on.
bool Unplug(const TDriver& gadget);
bool PlugIn(const TDriver& gadget);

}  // namespace guest
