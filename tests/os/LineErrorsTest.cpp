// Line errors: the in-band marks of the tty layer, and the driver's counters.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "os/CommErrors.h"
#include "os/MarkDecoder.h"
#include "os/SerialDevice.h"

using namespace pelcomm;
using namespace pelcomm::os;
using Bytes = std::vector<std::uint8_t>;

// Checks how line errors become CE_ bits, with no device opened. The decoder takes raw reads in
// order, strips the FF marks, returns the data and adds error bits to a variable of the caller. It
// holds an unfinished mark between calls, so the tables cut marks at different places and one test
// drops a held half with Reset. Two stateless functions do the rest: one widens the bits of a
// driver that only marks, the other compares two counter snapshots.
TEST(TMarkDecoder, StreamsAcrossCalls) {
  struct {
    const char* Name;
    // Each inner list is one Decode call, so its borders are where a mark gets cut.
    std::vector<Bytes> Reads;
    Bytes Data;
    unsigned Errors;
  } rows[] = {
      {"plain data", {{'a', 0x00, 0x7F, 0xFE}}, {'a', 0x00, 0x7F, 0xFE}, 0},
      {"empty reads", {{}, {'a'}, {}}, {'a'}, 0},
      {"FF FF", {{'a', 0xFF, 0xFF, 'b'}}, {'a', 0xFF, 'b'}, 0},
      {"FF FF FF FF", {{0xFF, 0xFF, 0xFF, 0xFF}}, {0xFF, 0xFF}, 0},
      {"FF FF split", {{'a', 0xFF}, {0xFF, 'b'}}, {'a', 0xFF, 'b'}, 0},
      {"break", {{'a', 0xFF, 0x00, 0x00, 'b'}}, {'a', 'b'}, CE_BREAK},
      {"break split in three", {{'a', 0xFF}, {0x00}, {0x00, 'b'}}, {'a', 'b'}, CE_BREAK},
      {"bad byte", {{0xFF, 0x00, 'x'}}, {'x'}, CE_FRAME},
      {"bad FF", {{0xFF, 0x00, 0xFF, 'b'}}, {0xFF, 'b'}, CE_FRAME},
      {"bad byte split in three", {{0xFF}, {0x00}, {'x'}}, {'x'}, CE_FRAME},
      {"bad byte split after FF 00", {{'a', 0xFF, 0x00}, {'x', 'b'}}, {'a', 'x', 'b'}, CE_FRAME},
      {"break and bad byte", {{0xFF, 0x00, 0x00, 0xFF, 0x00, 'x'}}, {'x'}, CE_BREAK | CE_FRAME},
      {"stray FF", {{'a', 0xFF, 'x', 'b'}}, {'a', 0xFF, 'x', 'b'}, 0},
      {"stray FF split, room from a mark", {{'a', 0xFF}, {'x', 0xFF, 0xFF}}, {'a', 0xFF, 'x', 0xFF}, 0},
      {"stray FF split, room from a break", {{0xFF}, {'x', 0xFF, 0x00, 0x00}}, {0xFF, 'x'}, CE_BREAK},
      // No room for a split stray FF: it gives way, as the output never outgrows the input.
      {"stray FF split, no room", {{'a', 0xFF}, {'x', 'b'}}, {'a', 'x', 'b'}, 0},
      {"stray FF split, one byte", {{0xFF}, {'x'}}, {'x'}, 0},
      {"FF at the end stays pending", {{'a', 0xFF}}, {'a'}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // One decoder serves all reads of a row, so a cut mark can finish; a new one for each row
    // keeps a pending FF out of the next.
    TMarkDecoder decoder;
    Bytes data;
    unsigned errors = 0;
    for (const Bytes& read : r.Reads) {
      Bytes out(read.size() + 4, 0xAA);  // the tail must stay untouched
      std::size_t n = decoder.Decode(read.data(), read.size(), out.data(), errors);
      // A held FF may come out only if the read frees a byte for it. After a lone FF, {'x', 0xFF,
      // 0xFF} gives FF, x, FF, three bytes for three; {'x', 'b'} has no spare byte, so the FF is
      // dropped.
      ASSERT_LE(n, read.size());
      for (std::size_t i = read.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA);
      data.insert(data.end(), out.begin(), out.begin() + n);
    }
    EXPECT_EQ(data, r.Data);
    EXPECT_EQ(errors, r.Errors);
  }
}

TEST(TMarkDecoder, ErrorsAreAddedToWhatTheCallerHas) {
  TMarkDecoder decoder;
  const std::uint8_t in[] = {0xFF, 0x00, 0x00};
  std::uint8_t out[3];
  // Starts with a bit already set, so a decoder that assigned instead of OR-ing would lose it.
  unsigned errors = CE_OVERRUN;
  EXPECT_EQ(decoder.Decode(in, 3, out, errors), 0u);
  EXPECT_EQ(errors, CE_OVERRUN | CE_BREAK);
}

TEST(TMarkDecoder, ResetForgetsAHalfMark) {
  // The two points where a mark can be cut: after FF, and after FF 00.
  for (Bytes start : {Bytes{0xFF}, Bytes{0xFF, 0x00}}) {
    SCOPED_TRACE(start.size());
    TMarkDecoder decoder;
    std::uint8_t out[4];
    unsigned errors = 0;
    EXPECT_EQ(decoder.Decode(start.data(), start.size(), out, errors), 0u);
    // With FF 00 still held, 'x' would complete a bad-byte mark and set CE_FRAME.
    decoder.Reset();
    const std::uint8_t next[] = {'x', 'y'};
    ASSERT_EQ(decoder.Decode(next, 2, out, errors), 2u);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(out[1], 'y');
    EXPECT_EQ(errors, 0u);
  }
}

// A driver without counters (pl2303) marks parity and framing errors alike.
TEST(BareMarkErrors, NamesParityBesideFramingOnlyWhereParityIsChecked) {
  struct {
    unsigned Marks;
    bool Parity;
    unsigned Errors;
  } rows[] = {
      {CE_FRAME, false, CE_FRAME},
      {CE_FRAME, true, CE_FRAME | CE_RXPARITY},
      {CE_BREAK, true, CE_BREAK},
      {CE_BREAK, false, CE_BREAK},
      {CE_BREAK | CE_FRAME, true, CE_BREAK | CE_FRAME | CE_RXPARITY},
      {0, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.Marks << (r.Parity ? " with parity" : " without"));
    // Only the framing bit brings in CE_RXPARITY; a break alone stays a break even with parity on.
    EXPECT_EQ(BareMarkErrors(r.Marks, r.Parity), r.Errors);
  }
}

TEST(CounterErrorBits, EachRisingCounterGivesItsBit) {
  using C = TLineCounters;
  // Starts above zero so that a row can also let counters fall.
  const C base{3, 3, 3, 3, 3};
  struct {
    const char* Name;
    C After;
    unsigned Bits;
  } rows[] = {
      {"unchanged", base, 0},
      {"frame", {4, 3, 3, 3, 3}, CE_FRAME},
      {"parity", {3, 5, 3, 3, 3}, CE_RXPARITY},
      {"overrun", {3, 3, 4, 3, 3}, CE_OVERRUN},
      {"buffer overrun", {3, 3, 3, 9, 3}, CE_RXOVER},
      {"break", {3, 3, 3, 3, 4}, CE_BREAK},
      {"all", {4, 4, 4, 4, 4}, CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK},
      {"falling counts nothing", {2, 0, 3, 1, 3}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    // The size of a rise does not matter: parity going from 3 to 5 sets its bit once, while frame
    // going from 3 to 2 sets none.
    EXPECT_EQ(CounterErrorBits(base, r.After), r.Bits);
  }
}
