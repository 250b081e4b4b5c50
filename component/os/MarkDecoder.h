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

}  // namespace pelcomm::os
