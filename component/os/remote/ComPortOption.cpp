#include "ComPortOption.h"

#include "../CommErrors.h"

namespace pelcomm::os::comport {

std::vector<std::vector<std::uint8_t>> SettingsRequests(const TSettings& s) {
  const unsigned rate = s.BaudRate;
  // No four-bit characters on a line; five is the nearest there is, as locally.
  const unsigned size = s.ByteSize < 5 ? 5 : s.ByteSize;
  // The option counts parity from 1 (none) and has 1.5 stop bits as 3.
  const unsigned parity = s.Parity + 1;
  const unsigned stop = s.StopBits == 1 ? 3 : s.StopBits == 2 ? 2 : 1;
  return {
      {SetBaudRate, static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
       static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)},
      {SetDataSize, static_cast<std::uint8_t>(size)},
      {SetParity, static_cast<std::uint8_t>(parity)},
      {SetStopSize, static_cast<std::uint8_t>(stop)},
      {SetLineStateMask, LineErrorMask},
  };
}

std::vector<std::uint8_t> PurgeRequest(bool rx, bool tx) {
  return {PurgeData, static_cast<std::uint8_t>((rx ? 1 : 0) | (tx ? 2 : 0))};
}

TServerMessage ReadServerMessage(const std::uint8_t* data, std::size_t size) {
  TServerMessage m;
  if (size == 0 || data[0] < ServerOffset) return m;
  const std::uint8_t code = data[0] - ServerOffset;
  const std::size_t values = size - 1;
  switch (code) {
    // The value is what the server set, which may differ from the request:
    // the line runs that, and the component reads it back from here.
    case SetBaudRate:
      if (values == 4) {
        m.Answered = AnsweredRate;
        m.Value = (unsigned{data[1]} << 24) | (unsigned{data[2]} << 16) | (unsigned{data[3]} << 8) | data[4];
        m.ValueKnown = m.Value != 0;
      }
      break;
    case SetDataSize:
      if (values == 1) {
        m.Answered = AnsweredSize;
        m.Value = data[1];
        m.ValueKnown = m.Value >= 5 && m.Value <= 8;
      }
      break;
    case SetParity:
      if (values == 1) {
        m.Answered = AnsweredParity;
        m.ValueKnown = data[1] >= 1 && data[1] <= 5;
        if (m.ValueKnown) m.Value = data[1] - 1u;
      }
      break;
    case SetStopSize:
      if (values == 1) {
        // 1 one, 2 two, 3 one and a half.
        static constexpr unsigned Stop[] = {0, 0, 2, 1};
        m.Answered = AnsweredStop;
        m.ValueKnown = data[1] >= 1 && data[1] <= 3;
        if (m.ValueKnown) m.Value = Stop[data[1]];
      }
      break;
    case NotifyLineState:
      if (values == 1) {
        // Servers may report bits that were not asked for: only errors count.
        const std::uint8_t state = data[1];
        if (state & LineOverrun) m.Errors |= CE_OVERRUN;
        if (state & LineParity) m.Errors |= CE_RXPARITY;
        if (state & LineFraming) m.Errors |= CE_FRAME;
        if (state & LineBreak) m.Errors |= CE_BREAK;
      }
      break;
    case FlowControlSuspend:
      m.Flow = -1;
      break;
    case FlowControlResume:
      m.Flow = 1;
      break;
    default:
      break;
  }
  return m;
}

}  // namespace pelcomm::os::comport
