// The Telnet layer and the COM-PORT-OPTION messages, without a connection:
// every sequence cut at every place, malformed sequences, and the numbers
// the settings and the line-state reports travel as.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/remote/ComPortOption.h"
#include "os/CommErrors.h"
#include "os/remote/TelnetCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace pelcomm::os;

// Writes each callback down as text in one list, so a comparison checks the order of options and
// subnegotiations among each other as well as their content. The bytes are copied during the call,
// so nothing here depends on the decoder's buffer afterwards.
struct TEvents : telnet::TSink {
  std::vector<std::string> Seen;  // "opt VERB OPTION" or "sb OPTION b1 b2 ..."
  void OnOption(std::uint8_t verb, std::uint8_t option) override {
    Seen.push_back("opt " + std::to_string(verb) + " " + std::to_string(option));
  }
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override {
    std::string s = "sb " + std::to_string(option);
    // Values appear in decimal: a byte 0x10 is expected as "16".
    for (std::size_t i = 0; i < size; ++i) s += " " + std::to_string(data[i]);
    Seen.push_back(s);
  }
};

struct TDecoded {
  Bytes Data;
  std::vector<std::string> Events;
  // Lets a decoding in pieces be compared with the whole one in a single check, data and events
  // together.
  bool operator==(const TDecoded&) const = default;
};

// Decodes in reads that end at the given cuts, each in and out of a buffer
// of exactly its size.
TDecoded Decode(const Bytes& in, const std::vector<std::size_t>& cuts = {}) {
  // One decoder serves all the pieces, so a sequence cut between two of them has to be carried
  // over in its state.
  telnet::TDecoder decoder;
  TEvents events;
  TDecoded r;
  std::size_t from = 0;
  // Runs once more than there are cuts, the last piece ending at the end of the input. Three bytes
  // with cuts {1} give the pieces [0,1) and [1,3). The cuts must ascend and stay within the input;
  // a cut at 0 or at the end makes an empty piece.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : in.size();
    Bytes piece(in.begin() + from, in.begin() + to);
    // Input and output are the same memory, which works only while the decoder never writes ahead
    // of what it has read. With a buffer of exactly the piece's size, a step past its end can be
    // caught by a memory checker.
    std::size_t n = decoder.Decode(piece.data(), piece.size(), piece.data(), events);
    EXPECT_LE(n, piece.size());
    r.Data.insert(r.Data.end(), piece.begin(), piece.begin() + n);
    from = to;
  }
  r.Events = events.Seen;
  return r;
}

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, WONT = 252;

struct TCase {
  const char* What;
  Bytes In;
  Bytes Data;
  std::vector<std::string> Events;
};

// Each row gives the bytes on the wire, the data that must remain and the events. In "option
// verbs" 1 is data, IAC WILL 3 becomes "opt 251 3", IAC DO 0 becomes "opt 253 0", and the 2 after
// it is data again. An unfinished subnegotiation leaves neither data nor an event.
const TCase Cases[] = {
    {"plain data", {1, 2, 3}, {1, 2, 3}, {}},
    {"IAC IAC is one FF", {IAC, IAC, 0x41, IAC, IAC, IAC, IAC}, {0xFF, 0x41, 0xFF, 0xFF}, {}},
    {"option verbs", {1, IAC, WILL, 3, IAC, DO, 0, 2, IAC, DONT, 44, IAC, WONT, 1},
     {1, 2}, {"opt 251 3", "opt 253 0", "opt 254 44", "opt 252 1"}},
    {"a subnegotiation", {7, IAC, SB, 44, 106, 0x10, IAC, SE, 8}, {7, 8}, {"sb 44 106 16"}},
    {"FF inside a subnegotiation", {IAC, SB, 44, 101, IAC, IAC, 0, IAC, IAC, 1, IAC, SE},
     {}, {"sb 44 101 255 0 255 1"}},
    {"an empty subnegotiation", {IAC, SB, 44, IAC, SE}, {}, {"sb 44"}},
    {"commands without meaning here", {IAC, 241, 1, IAC, 249, 2, IAC, 0, 3}, {1, 2, 3}, {}},
    {"SE without SB", {IAC, SE, 5}, {5}, {}},
    {"a subnegotiation left open by a command", {IAC, SB, 44, 106, 1, IAC, WILL, 3, 9},
     {9}, {"opt 251 3"}},
    {"a subnegotiation left open by a new one", {IAC, SB, 44, 106, IAC, SB, 44, 107, 0, IAC, SE},
     {}, {"sb 44 107 0"}},
    {"SB data bytes are not data", {IAC, SB, 24, 1, 2, 3, IAC, SE, 4}, {4}, {"sb 24 1 2 3"}},
    {"a verb's option may be IAC", {IAC, DO, IAC, 6}, {6}, {"opt 253 255"}},
};

}  // namespace

TEST(TelnetDecoder, EachSequenceWholeAndCutAtEveryPlace) {
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.What);
    // The uncut result is checked against the table first; the cut runs are then compared with it,
    // so a failure there alone points at state lost between calls.
    TDecoded whole = Decode(c.In);
    EXPECT_EQ(whole.Data, c.Data);
    EXPECT_EQ(whole.Events, c.Events);
    // Both ends are included: cuts at 0 and at the full size give one empty read, which must
    // change nothing.
    for (std::size_t cut = 0; cut <= c.In.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(Decode(c.In, {cut}), whole);
    }
    // One byte a read: every state is crossed between two calls.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.In.size(); ++i) every.push_back(i);
    EXPECT_EQ(Decode(c.In, every), whole);
  }
}

// The dropped value is 202 bytes long: 106, two hundred 0x10 and one escaped FF. The test needs
// the decoder's limit to be below that.
TEST(TelnetDecoder, AnOverlongSubnegotiationIsDroppedWholeAndTheStreamGoesOn) {
  Bytes in{IAC, SB, 44, 106};
  in.insert(in.end(), 200, 0x10);
  in.insert(in.end(), {IAC, IAC, IAC, SE, 0x42, IAC, SB, 44, 106, 2, IAC, SE, 0x43});
  // The cuts fall after the option byte, in the middle of the value, and at 205 between the two
  // IACs of the escaped FF. Even while dropping, the decoder must tell that pair from the IAC SE
  // that ends the subnegotiation.
  TDecoded got = Decode(in, {3, 100, 205});
  EXPECT_EQ(got.Data, (Bytes{0x42, 0x43}));
  EXPECT_EQ(got.Events, std::vector<std::string>{"sb 44 106 2"});
  // Exactly the longest that is kept.
  Bytes longest{IAC, SB, 44};
  // The limit counts the bytes after the option, so the option 44 itself is not part of it.
  longest.insert(longest.end(), telnet::TDecoder::MaxSubnegotiation, 7);
  longest.insert(longest.end(), {IAC, SE});
  EXPECT_EQ(Decode(longest).Events.size(), 1u);
}

TEST(TelnetDecoder, ResetForgetsAHalfSequence) {
  telnet::TDecoder decoder;
  TEvents events;
  Bytes first{1, IAC, SB, 44, 106};
  decoder.Decode(first.data(), first.size(), first.data(), events);
  // Without this the decoder would still be inside the subnegotiation, and the IAC SE below would
  // complete it as "sb 44 106". The 2 would come out as data either way, so it is the empty event
  // list that proves the reset.
  decoder.Reset();
  Bytes next{IAC, SE, 2};  // SE alone now: a command without meaning
  std::size_t n = decoder.Decode(next.data(), next.size(), next.data(), events);
  EXPECT_EQ(Bytes(next.begin(), next.begin() + n), Bytes{2});
  EXPECT_TRUE(events.Seen.empty());
}

// A sink that pauses at each subnegotiation ends the decoding right after
// it: the data before it come out of that call, the rest is left for the
// next, and a sequence cut by the end of a read still spans the calls.
TEST(TelnetDecoder, APauseEndsTheDecodingRightAfterItsCommand) {
  // Pauses the decoder from inside its own callback. Decoder must be set before the first
  // decoding, since it is used without a check.
  struct TPausing : TEvents {
    telnet::TDecoder* Decoder = nullptr;
    void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override {
      TEvents::OnSubnegotiation(option, data, size);
      Decoder->Pause();
    }
  };
  const Bytes wire{'a', IAC, IAC, IAC, SB, 44, 106, 8, IAC, SE, 'b', IAC, SB, 44, 106, 4, IAC, SE, IAC, SB, 44, 106};
  telnet::TDecoder decoder;
  TPausing events;
  events.Decoder = &decoder;
  Bytes buffer = wire;
  std::vector<Bytes> outs;
  std::vector<std::size_t> takes;
  for (std::size_t at = 0; at < buffer.size();) {
    std::size_t taken = 0;
    // Two counts come back: taken is how much input was used, n how much data was written. The
    // next call starts after the input taken, not after the data.
    std::size_t n = decoder.Decode(buffer.data() + at, buffer.size() - at, buffer.data() + at, events, taken);
    outs.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.begin() + static_cast<std::ptrdiff_t>(at + n));
    takes.push_back(taken);
    // A call that takes nothing would make this loop endless.
    ASSERT_GT(taken, 0u);
    at += taken;
  }
  EXPECT_EQ(outs, (std::vector<Bytes>{{'a', 0xFF}, {'b'}, {}}));
  // The first 10 bytes end with the first SE, the next 8 with the second; the last 4 are an
  // unfinished report, taken into the state without data or event.
  EXPECT_EQ(takes, (std::vector<std::size_t>{10, 8, 4}));
  EXPECT_EQ(events.Seen, (std::vector<std::string>{"sb 44 106 8", "sb 44 106 4"}));
  // The half report at the end is finished by the next read.
  Bytes rest{3, IAC, SE, 'c'};
  std::size_t taken = 0;
  std::size_t n = decoder.Decode(rest.data(), rest.size(), rest.data(), events, taken);
  // The 3, IAC and SE are taken and the pause leaves 'c' unread, hence no data.
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(events.Seen.back(), "sb 44 106 3");
}

TEST(TelnetEncoder, EscapesFFAndStopsWhereRoomEnds) {
  const Bytes in{1, 0xFF, 2, 0xFF, 0xFF};
  struct {
    // Taken counts input bytes, Out holds what they became. With room 5, the bytes 1, FF FF and 2
    // fill four places; the next FF needs two, so three inputs are taken and one place stays free.
    std::size_t Room, Taken;
    Bytes Out;
  } cases[] = {
      {0, 0, {}},
      {1, 1, {1}},
      {2, 1, {1}},  // an FF is never split from its twin
      {3, 2, {1, 0xFF, 0xFF}},
      {4, 3, {1, 0xFF, 0xFF, 2}},
      {5, 3, {1, 0xFF, 0xFF, 2}},
      {8, 5, {1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.Room));
    // The extra byte is a guard: it must still be 0xEE after the call.
    Bytes out(c.Room + 1, 0xEE);
    std::size_t taken = 99;
    std::size_t n = telnet::Escape(in.data(), in.size(), out.data(), c.Room, taken);
    EXPECT_EQ(taken, c.Taken);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.Out);
    EXPECT_EQ(out[c.Room], 0xEE) << "written past the room";
  }
  Bytes sub;
  const Bytes value{1, 0xFF};
  telnet::AppendSubnegotiation(sub, 44, value.data(), value.size());
  EXPECT_EQ(sub, (Bytes{IAC, SB, 44, 1, 0xFF, 0xFF, IAC, SE}));
  // Everything encoded decodes to itself.
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  // Twice the input is the worst case, all FF. Here only one value is doubled, so 257 of the 512
  // bytes are used.
  Bytes wire(2 * all.size());
  std::size_t taken = 0;
  wire.resize(telnet::Escape(all.data(), all.size(), wire.data(), wire.size(), taken));
  EXPECT_EQ(taken, all.size());
  EXPECT_EQ(Decode(wire).Data, all);
}

TEST(ComPortOption, SettingsTravelAsTheOptionNumbersThem) {
  // The rate travels as four bytes, highest first: 9600 is 0x2580. Parity is sent as the setting
  // plus one, but stop bits do not follow such a rule: 0, 1 and 2 become 1, 3 and 2.
  struct {
    comport::TSettings Settings;
    Bytes Rate;
    std::uint8_t Size, Parity, Stop;
  } cases[] = {
      {{9600, 8, 0, 0}, {0, 0, 0x25, 0x80}, 8, 1, 1},
      {{110, 4, 1, 1}, {0, 0, 0, 110}, 5, 2, 3},  // four bits: five, as on a local line
      {{256000, 7, 2, 2}, {0, 0x03, 0xE8, 0x00}, 7, 3, 2},
      {{14400, 5, 3, 0}, {0, 0, 0x38, 0x40}, 5, 4, 1},
      {{128000, 6, 4, 0}, {0, 0x01, 0xF4, 0x00}, 6, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings.BaudRate);
    auto r = comport::SettingsRequests(c.Settings);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], (Bytes{1, c.Rate[0], c.Rate[1], c.Rate[2], c.Rate[3]}));
    EXPECT_EQ(r[1], (Bytes{2, c.Size}));
    EXPECT_EQ(r[2], (Bytes{3, c.Parity}));
    EXPECT_EQ(r[3], (Bytes{4, c.Stop}));
    // 0x1E is 0x10 + 0x08 + 0x04 + 0x02, the four error bits that the server's reports are read
    // for below.
    EXPECT_EQ(r[4], (Bytes{10, 0x1E})) << "break, framing, parity and overrun";
  }
  EXPECT_EQ(comport::PurgeRequest(true, false), (Bytes{12, 1}));
  EXPECT_EQ(comport::PurgeRequest(false, true), (Bytes{12, 2}));
  EXPECT_EQ(comport::PurgeRequest(true, true), (Bytes{12, 3}));
}

TEST(ComPortOption, WhatTheServersMessagesMean) {
  using pelcomm::os::CE_BREAK;
  using pelcomm::os::CE_FRAME;
  using pelcomm::os::CE_OVERRUN;
  using pelcomm::os::CE_RXPARITY;
  // Server codes are the client's request codes plus 100, so 101 answers request 1 while a bare 1
  // means nothing. Answers lacking their value count as no answer. Flow is -1 for suspend, 1 for
  // resume and 0 when the message says nothing about it.
  struct {
    const char* What;
    Bytes Message;
    unsigned Answered, Errors;
    int Flow;
  } cases[] = {
      {"rate answered", {101, 0, 0, 0x25, 0x80}, comport::AnsweredRate, 0, 0},
      {"rate answered short", {101, 0, 0x25}, 0, 0, 0},
      {"size", {102, 8}, comport::AnsweredSize, 0, 0},
      {"parity", {103, 1}, comport::AnsweredParity, 0, 0},
      {"stop", {104, 1}, comport::AnsweredStop, 0, 0},
      {"stop without a value", {104}, 0, 0, 0},
      {"a client's own request echoed", {1, 0, 0, 0x25, 0x80}, 0, 0, 0},
      {"break", {106, 0x10}, 0, CE_BREAK, 0},
      {"framing", {106, 0x08}, 0, CE_FRAME, 0},
      {"parity error", {106, 0x04}, 0, CE_RXPARITY, 0},
      {"overrun", {106, 0x02}, 0, CE_OVERRUN, 0},
      {"all four and the rest", {106, 0xFF}, 0, CE_BREAK | CE_FRAME | CE_RXPARITY | CE_OVERRUN, 0},
      {"data ready and empty registers only", {106, 0x61}, 0, 0, 0},
      {"line state without a value", {106}, 0, 0, 0},
      {"modem state", {107, 0xFF}, 0, 0, 0},
      {"suspend", {108}, 0, 0, -1},
      {"resume", {109}, 0, 0, 1},
      {"purge answered", {112, 3}, 0, 0, 0},
      {"unknown code", {199, 1, 2}, 0, 0, 0},
      {"nothing", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The "nothing" row passes size 0, possibly with a null pointer, which must be read as no
    // message.
    comport::TServerMessage m = comport::ReadServerMessage(c.Message.data(), c.Message.size());
    EXPECT_EQ(m.Answered, c.Answered);
    EXPECT_EQ(m.Errors, c.Errors);
    EXPECT_EQ(m.Flow, c.Flow);
  }
}
