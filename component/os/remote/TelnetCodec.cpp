/*
 * Splits a Telnet byte stream into plain data and calls on a sink, and builds the escaped form for
 * the way out. The decoder is a state machine: its state, the verb and the option payload outlast
 * a call, so a sequence may begin in one read and end in the next. Runs of data are moved whole up
 * to the next IAC, and the bytes after it are taken one by one.
 */
#include "TelnetCodec.h"

#include <cstring>

namespace pelcomm::os::telnet {

// PendingVerb and SbOpt may keep old values, as both are written before the states that read them.
void TDecoder::Reset() {
  State = Data;
  SubSize = 0;
  SubTooLong = false;
}

// The byte after IAC, outside a subnegotiation.
void TDecoder::Command(std::uint8_t c) {
  switch (c) {
    case WILL: case WONT: case DO: case DONT:
      PendingVerb = c;
      State = Verb;
      break;
    case SB:
      State = SbOption;
      break;
    default:  // SE without SB, NOP, GA and the rest: nothing to do
      State = Data;
      break;
  }
}

std::size_t TDecoder::Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, TSink& sink) {
  std::size_t taken = 0;
  std::size_t n = Decode(in, count, out, sink, taken);
  // Nobody pauses here; should a sink do so all the same, nothing is lost.
  while (taken < count) {
    std::size_t more = 0;
    // Since n never exceeds taken, the output stays behind the unread input even when out is in.
    n += Decode(in + taken, count - taken, out + n, sink, more);
    taken += more;
  }
  return n;
}

std::size_t TDecoder::Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, TSink& sink,
                             std::size_t& taken) {
  std::size_t n = 0;
  Paused = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Tested before the next byte is touched: for IAC DO 3 'a' with a pause in OnOption, taken is
    // 3 and 'a' stays for the next call.
    if (Paused) {
      Paused = false;
      taken = i;
      return n;
    }
    if (State == Data) {
      // Data runs up to the next IAC, which is rare in most streams: moved
      // as one piece (out may be in, behind it).
      const void* iac = std::memchr(in + i, IAC, count - i);
      std::size_t end = iac ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(iac) - in) : count;
      if (end > i) std::memmove(out + n, in + i, end - i);
      n += end - i;
      if (!iac) break;
      // Stands on the IAC itself; the loop's increment then steps over it.
      i = end;
      State = Iac;
      continue;
    }
    std::uint8_t c = in[i];
    switch (State) {
      case Data:
        break;
      case Iac:
        if (c == IAC) {
          out[n++] = IAC;
          State = Data;
        } else {
          Command(c);
        }
        break;
      case Verb:
        // Set before the sink is told, so a pause leaves the state ready for the byte that
        // follows.
        State = Data;
        sink.OnOption(PendingVerb, c);
        break;
      case SbOption:
        SbOpt = c;
        SubSize = 0;
        SubTooLong = false;
        State = SbData;
        break;
      case SbData:
        if (c == IAC) {
          State = SbIac;
        } else if (SubSize < MaxSubnegotiation) {
          Sub[SubSize++] = c;
        } else {
          // The rest is still consumed up to IAC SE, so an overlong payload never leaks into the
          // data.
          SubTooLong = true;
        }
        break;
      case SbIac:
        if (c == IAC) {
          if (SubSize < MaxSubnegotiation)
            Sub[SubSize++] = IAC;
          else
            SubTooLong = true;
          State = SbData;
        } else if (c == SE) {
          State = Data;
          if (!SubTooLong) sink.OnSubnegotiation(SbOpt, Sub, SubSize);
        } else {
          // The subnegotiation was never closed; what follows is a command.
          Command(c);
        }
        break;
    }
  }
  // A pause on the last byte leaves no rest, so it must not carry into the next call.
  Paused = false;
  taken = count;
  return n;
}

std::size_t Escape(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                   std::size_t& taken) {
  std::size_t n = 0, i = 0;
  for (; i < count; ++i) {
    std::size_t need = in[i] == IAC ? 2 : 1;
    // A pair is never split: with room 2, the input 41 FF gives just 41 and taken is 1.
    if (n + need > room) break;
    out[n++] = in[i];
    if (need == 2) out[n++] = IAC;
  }
  taken = i;
  return n;
}

void AppendOption(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
  out.insert(out.end(), {IAC, verb, option});
}

void AppendSubnegotiation(std::vector<std::uint8_t>& out, std::uint8_t option, const std::uint8_t* data,
                          std::size_t size) {
  out.insert(out.end(), {IAC, SB, option});
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(data[i]);
    if (data[i] == IAC) out.push_back(IAC);
  }
  out.insert(out.end(), {IAC, SE});
}

}  // namespace pelcomm::os::telnet
