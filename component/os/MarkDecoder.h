#pragma once
// Takes the tty layer's in-band error marks (PARMRK) out of the byte stream.
#include <cstddef>
#include <cstdint>

namespace pelcomm::os {

// FF FF       -> one data byte FF
// FF 00 00    -> a break (CE_BREAK); no data byte
// FF 00 c     -> c, received with a framing or parity error (CE_FRAME)
// A mark may be split across calls: the state survives between them.
class TMarkDecoder {
 public:
  // Decodes count raw bytes into out (which has room for count bytes);
  // returns the data bytes written and ORs the CE_* bits seen into errors.
  std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, unsigned& errors);
  void Reset() { State = Data; }

 private:
  enum { Data, SawFF, SawFF00 } State = Data;
};

// The errors a bare mark (FF 00 c) stands for where the driver keeps no
// counters to tell (pl2303 marks parity and framing errors alike). Without
// parity checked it can only be framing. With parity checked it is one of
// the two, and both are named: a reader that watches for parity errors
// misses none, and the text does not claim to know which it was.
unsigned BareMarkErrors(unsigned markBits, bool parityChecked);

}  // namespace pelcomm::os
