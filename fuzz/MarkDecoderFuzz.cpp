// Fuzzes TMarkDecoder against its rules and against itself cut into reads.
// Input: byte 0 gives the number of cuts (low 3 bits), then two bytes per
// cut (little-endian offset into the stream), then the stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Check.h"
#include "CutInput.h"
#include "MarkModel.h"
#include "os/CommErrors.h"
#include "os/MarkDecoder.h"

using fuzz::Bytes;
using fuzz::TDecoded;

namespace {

constexpr const char* Name = "mark_decoder";
constexpr unsigned MarkErrors = pelcomm::os::CE_BREAK | pelcomm::os::CE_FRAME;

void Check(bool ok, const char* what) { fuzz::Check(ok, Name, what); }

// Each read in and out of a buffer of exactly its size, so that ASan sees
// a byte read or written past it. Bits the caller had must stay.
TDecoded DecodeInReads(const Bytes& stream, const std::vector<std::size_t>& cuts, unsigned callerBits) {
  pelcomm::os::TMarkDecoder decoder;
  TDecoded r;
  r.Data = fuzz::InReads(stream, cuts, [&](const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    unsigned errors = callerBits;
    std::size_t n = decoder.Decode(in, count, out, errors);
    Check(n <= count, "more bytes out than in");
    Check((errors & callerBits) == callerBits, "error bits of the caller cleared");
    Check(((errors & ~callerBits) & ~MarkErrors) == 0, "error bit other than CE_BREAK or CE_FRAME");
    r.Errors |= errors & ~callerBits;
    return n;
  });
  return r;
}

// True when part comes from whole by taking out FF bytes only, at most max of them.
bool LessSomeFF(const Bytes& whole, const Bytes& part, std::size_t max) {
  std::size_t j = 0, dropped = 0;
  for (std::uint8_t c : whole) {
    if (j < part.size() && part[j] == c)
      ++j;
    else if (c != 0xFF || ++dropped > max)
      return false;
  }
  return j == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::TCutInput input = fuzz::CutInput(data, size);
  const Bytes& stream = input.Stream;
  const std::vector<std::size_t>& cuts = input.Cuts;

  TDecoded whole = DecodeInReads(stream, {}, 0);
  Check(whole == fuzz::ModelDecode(stream), "one read differs from the rules");
  if (std::find(stream.begin(), stream.end(), 0xFF) == stream.end())
    Check(whole.Data == stream && whole.Errors == 0, "a stream without FF changed");

  // Only a lone FF just before a cut may go, to keep the output within the
  // read; nothing else may depend on where the reads end.
  TDecoded pieces = DecodeInReads(stream, cuts, pelcomm::os::CE_OVERRUN);
  Check(pieces.Errors == whole.Errors, "error bits depend on the cuts");
  Check(LessSomeFF(whole.Data, pieces.Data, cuts.size()), "data depend on the cuts");

  Bytes tty = fuzz::TtyStream(stream);
  std::vector<std::size_t> ttyCuts;
  for (std::size_t c : cuts) ttyCuts.push_back(c * tty.size() / (stream.size() ? stream.size() : 1));
  TDecoded ttyWhole = DecodeInReads(tty, {}, 0);
  Check(ttyWhole == fuzz::ModelDecode(tty), "one read of a tty stream differs from the rules");
  Check(DecodeInReads(tty, ttyCuts, pelcomm::os::CE_OVERRUN) == ttyWhole, "a tty stream depends on the cuts");
  return 0;
}
