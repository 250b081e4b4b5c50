// Fuzzes the Telnet decoder against a plain model of its rules and against
// itself cut into reads and paused after every command, the escaping against the decoder, and what the
// server's messages may mean.
// Input: byte 0 gives the number of cuts (low 3 bits), then two bytes per
// cut (little-endian offset into the stream), then the stream itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Check.h"
#include "CutInput.h"
#include "os/CommErrors.h"
#include "os/remote/ComPortOption.h"
#include "os/remote/TelnetCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace pelcomm::os::telnet;

constexpr const char* Name = "telnet_decoder";
void Check(bool ok, const char* what) { fuzz::Check(ok, Name, what); }

struct TDecoded {
  Bytes Data;
  std::vector<Bytes> Events;  // {verb, option} or {SB, option, payload...}
  bool operator==(const TDecoded&) const = default;
};

struct TRecorder : TSink {
  std::vector<Bytes>* Events;
  void OnOption(std::uint8_t verb, std::uint8_t option) override {
    Check(verb >= WILL && verb <= DONT, "an option with a verb that is none");
    Events->push_back({verb, option});
  }
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override {
    Check(size <= TDecoder::MaxSubnegotiation, "a subnegotiation longer than kept");
    Bytes e{SB, option};
    e.insert(e.end(), data, data + size);
    Events->push_back(e);
  }
};

// In reads ending at the cuts, each in and out of a buffer of exactly its size.
TDecoded DecodeInReads(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  TDecoder decoder;
  TDecoded r;
  TRecorder sink;
  sink.Events = &r.Events;
  r.Data = fuzz::InReads(stream, cuts, [&](const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    std::size_t n = decoder.Decode(in, count, out, sink);
    Check(n <= count, "more bytes out than in");
    return n;
  });
  return r;
}

// Paused after every command, as a reader that stops at each report: each
// call takes at least one byte, and the rest, read again as a read of its
// own, gives what one call would have.
struct TPauser : TRecorder {
  TDecoder* Decoder;
  void OnOption(std::uint8_t verb, std::uint8_t option) override {
    TRecorder::OnOption(verb, option);
    Decoder->Pause();
  }
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override {
    TRecorder::OnSubnegotiation(option, data, size);
    Decoder->Pause();
  }
};

TDecoded DecodePaused(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  TDecoder decoder;
  TDecoded r;
  TPauser sink;
  sink.Events = &r.Events;
  sink.Decoder = &decoder;
  r.Data = fuzz::InReads(stream, cuts, [&](const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
    std::size_t n = 0;
    Bytes rest(in, in + count);
    while (!rest.empty()) {
      Bytes piece = rest;  // exactly its size, decoded in place
      std::size_t taken = 0;
      std::size_t got = decoder.Decode(piece.data(), piece.size(), piece.data(), sink, taken);
      Check(taken >= 1 && taken <= piece.size(), "a paused decode took nothing, or more than it had");
      Check(got <= taken, "more bytes out than taken");
      std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got), out + n);
      n += got;
      rest.assign(piece.begin() + static_cast<std::ptrdiff_t>(taken), piece.end());
    }
    return n;
  });
  return r;
}

// The rules read straight off the stream, one sequence at a time.
TDecoded Model(const Bytes& s) {
  TDecoded r;
  std::size_t i = 0, n = s.size();
  auto next = [&](std::uint8_t& c) {
    if (i == n) return false;
    c = s[i++];
    return true;
  };
  std::uint8_t c;
  while (next(c)) {
    if (c != IAC) {
      r.Data.push_back(c);
      continue;
    }
    std::uint8_t command;
    if (!next(command)) break;
    if (command == IAC) {
      r.Data.push_back(IAC);
      continue;
    }
    // A command, which may be found again inside a subnegotiation it ends.
    for (bool again = true; again;) {
      again = false;
      if (command >= WILL) {
        std::uint8_t option;
        if (next(option)) r.Events.push_back({command, option});
      } else if (command == SB) {
        std::uint8_t option;
        if (!next(option)) break;
        Bytes e{SB, option};
        bool tooLong = false;
        for (;;) {
          std::uint8_t b;
          if (!next(b)) break;
          if (b == IAC) {
            if (!next(b)) break;
            if (b == SE) {
              if (!tooLong) r.Events.push_back(e);
              break;
            }
            if (b != IAC) {  // unfinished: b is the next command
              command = b;
              again = true;
              break;
            }
          }
          if (e.size() - 2 < TDecoder::MaxSubnegotiation)
            e.push_back(b);
          else
            tooLong = true;
        }
      }
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::TCutInput input = fuzz::CutInput(data, size);
  const Bytes& stream = input.Stream;
  const std::vector<std::size_t>& cuts = input.Cuts;

  TDecoded whole = DecodeInReads(stream, {});
  Check(whole == Model(stream), "one read differs from the rules");
  Check(DecodeInReads(stream, cuts) == whole, "the result depends on where the reads end");
  Check(DecodePaused(stream, cuts) == whole, "pauses changed the result");
  constexpr unsigned LineErrors =
      pelcomm::os::CE_BREAK | pelcomm::os::CE_FRAME | pelcomm::os::CE_RXPARITY | pelcomm::os::CE_OVERRUN;
  for (const Bytes& e : whole.Events) {
    if (e[0] != SB) continue;
    auto m = pelcomm::os::comport::ReadServerMessage(e.data() + 2, e.size() - 2);
    Check((m.Errors & ~LineErrors) == 0, "a line state gave a bit that is no line error");
    Check((m.Answered & ~pelcomm::os::comport::AnsweredAll) == 0, "an answer to nothing asked");
    Check(m.Flow >= -1 && m.Flow <= 1, "a flow change that is none");
  }
  if (std::find(stream.begin(), stream.end(), IAC) == stream.end())
    Check(whole.Data == stream && whole.Events.empty(), "a stream without IAC changed");

  // Whatever is escaped decodes to itself, with nothing else in it, also
  // when the escaping runs out of room part way.
  Bytes wire(2 * stream.size());
  std::size_t taken = 0;
  wire.resize(Escape(stream.data(), stream.size(), wire.data(), wire.size(), taken));
  Check(taken == stream.size(), "escaping with room for all left some out");
  TDecoded back = DecodeInReads(wire, cuts);
  Check(back.Data == stream && back.Events.empty(), "escaped data did not decode to itself");
  std::size_t room = cuts.empty() ? stream.size() : cuts[0];
  Bytes part(room);
  std::size_t partTaken = 0;
  part.resize(Escape(stream.data(), stream.size(), part.data(), room, partTaken));
  Check(part.size() <= room && partTaken <= stream.size(), "escaping past its room");
  Check(DecodeInReads(part, {}).Data == Bytes(stream.begin(), stream.begin() + partTaken),
        "a part escaped decoded to something else");
  return 0;
}
