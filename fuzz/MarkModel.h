#pragma once
// What the mark decoder should give for a whole stream in one call, written
// from the rules rather than as a state machine, and a rewrite of any stream
// into one the tty layer could have sent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/CommErrors.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

struct TDecoded {
  Bytes Data;
  unsigned Errors = 0;
  bool operator==(const TDecoded&) const = default;
};

// FF FF -> FF; FF 00 00 -> a break; FF 00 c -> c with a framing error. An FF
// before anything else is passed on with what follows; a mark cut off by
// the end of the stream gives nothing.
inline TDecoded ModelDecode(const Bytes& s) {
  TDecoded r;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != 0xFF) {
      r.Data.push_back(s[i++]);
    } else if (i + 1 == s.size()) {
      break;
    } else if (s[i + 1] == 0xFF) {
      r.Data.push_back(0xFF);
      i += 2;
    } else if (s[i + 1] == 0x00) {
      if (i + 2 == s.size()) break;
      if (s[i + 2] == 0x00) {
        r.Errors |= pelcomm::os::CE_BREAK;
      } else {
        r.Errors |= pelcomm::os::CE_FRAME;
        r.Data.push_back(s[i + 2]);
      }
      i += 3;
    } else {
      r.Data.push_back(0xFF);
      r.Data.push_back(s[i + 1]);
      i += 2;
    }
  }
  return r;
}

// Doubles every FF that starts no mark. The tty layer sends nothing else;
// only a lone FF at a cut may be dropped, so on such a stream the cuts
// must not matter at all.
inline Bytes TtyStream(const Bytes& s) {
  Bytes r;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != 0xFF) {
      r.push_back(s[i++]);
    } else if (i + 1 < s.size() && s[i + 1] == 0x00) {
      std::size_t end = i + 3 < s.size() ? i + 3 : s.size();
      r.insert(r.end(), s.begin() + i, s.begin() + end);
      i = end;
    } else {
      r.push_back(0xFF);
      r.push_back(0xFF);
      i += (i + 1 < s.size() && s[i + 1] == 0xFF) ? 2 : 1;
    }
  }
  return r;
}

}  // namespace fuzz
