#pragma once
// The COM-PORT-OPTION of a Telnet connection: the line settings a client
// asks for, and what the server's messages mean for the error word.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelcomm::os::comport {

// Client to server; the server answers with the code plus ServerOffset.
enum : std::uint8_t {
  SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4, SetControl = 5,
  NotifyLineState = 6, NotifyModemState = 7, FlowControlSuspend = 8, FlowControlResume = 9,
  SetLineStateMask = 10, SetModemStateMask = 11, PurgeData = 12,
};
inline constexpr std::uint8_t ServerOffset = 100;

// The line-state bits a client may ask to hear about.
enum : std::uint8_t { LineOverrun = 0x02, LineParity = 0x04, LineFraming = 0x08, LineBreak = 0x10 };
inline constexpr std::uint8_t LineErrorMask = LineOverrun | LineParity | LineFraming | LineBreak;

// The component's settings as numbers: rate, byte size 4..8, parity 0..4
// (none odd even mark space), stop bits 0..2 (one, one and a half, two).
struct TSettings {
  unsigned BaudRate = 9600, ByteSize = 8, Parity = 0, StopBits = 0;
};

// The four answers the open waits for, as bits of TServerMessage::Answered.
enum : unsigned { AnsweredRate = 1, AnsweredSize = 2, AnsweredParity = 4, AnsweredStop = 8 };
inline constexpr unsigned AnsweredAll = AnsweredRate | AnsweredSize | AnsweredParity | AnsweredStop;

// The payloads of the subnegotiations for the settings and the line-state
// mask, each as the data after "IAC SB COM-PORT-OPTION".
std::vector<std::vector<std::uint8_t>> SettingsRequests(const TSettings& settings);
// PURGE-DATA: 1 the server's receive buffer, 2 its transmit buffer, 3 both.
std::vector<std::uint8_t> PurgeRequest(bool rx, bool tx);

struct TServerMessage {
  unsigned Answered = 0;  // Answered* bits
  // For an answer to a setting, the value the server set, in the codes of
  // TSettings; ValueKnown false for one outside them (0, a parity of 9).
  unsigned Value = 0;
  bool ValueKnown = false;
  unsigned Errors = 0;    // CE_* bits of a line-state notification
  int Flow = 0;           // -1 stop sending, +1 go on, 0 no change
};
// Reads one subnegotiation payload from the server (code and value).
// Anything unknown, short or from the client's side means nothing.
TServerMessage ReadServerMessage(const std::uint8_t* data, std::size_t size);

}  // namespace pelcomm::os::comport
