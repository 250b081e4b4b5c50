#include "MarkDecoder.h"

#include <cstring>

#include "CommErrors.h"

namespace pelcomm::os {

std::size_t TMarkDecoder::Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                                 unsigned& errors) {
  std::size_t n = 0;
  std::size_t i = 0;
  // An FF held from the previous call and followed by neither FF nor 00.
  // The tty layer never sends that; it is passed on as data when this call
  // has room for it (it came in last time), else dropped, as the output
  // must never outgrow the input.
  bool strayFF = false;
  if (State == SawFF && count > 0 && in[0] != 0xFF && in[0] != 0x00) {
    strayFF = true;
    State = Data;
  }
  while (i < count) {
    if (State == Data) {
      // Most reads hold no FF at all: copy the run up to the next one whole
      // instead of walking it byte by byte.
      const void* ff = std::memchr(in + i, 0xFF, count - i);
      std::size_t run = (ff ? static_cast<const std::uint8_t*>(ff) - in : count) - i;
      if (out + n != in + i) std::memmove(out + n, in + i, run);
      n += run;
      i += run;
      if (i < count) {
        State = SawFF;
        ++i;
      }
      continue;
    }
    std::uint8_t c = in[i++];
    switch (State) {
      case Data:
        break;
      case SawFF:
        if (c == 0xFF) {
          out[n++] = 0xFF;
          State = Data;
        } else if (c == 0x00) {
          State = SawFF00;
        } else {
          // Stray FF within this call: both bytes are here, so both fit.
          out[n++] = 0xFF;
          out[n++] = c;
          State = Data;
        }
        break;
      case SawFF00:
        if (c == 0x00) {
          errors |= CE_BREAK;
        } else {
          // A bare mark cannot tell framing from parity. Framing is what a
          // wrong rate or a noisy line gives, and the only one possible with
          // parity off; the line counters, where there are any, refine it.
          errors |= CE_FRAME;
          out[n++] = c;
        }
        State = Data;
        break;
    }
  }
  if (strayFF && n < count) {
    std::memmove(out + 1, out, n);
    out[0] = 0xFF;
    ++n;
  }
  return n;
}

unsigned BareMarkErrors(unsigned markBits, bool parityChecked) {
  return parityChecked && (markBits & CE_FRAME) ? markBits | CE_RXPARITY : markBits;
}

}  // namespace pelcomm::os
