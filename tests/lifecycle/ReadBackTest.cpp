// What the line runs after the open, read back from the terminal, and the
// one sentence that says how it differs from what was asked.
#include <gtest/gtest.h>

#include <string>

#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"

using namespace pelcomm;
using namespace testsupport;

namespace {

// The order of the arguments is the order of the text, so Settings(9600, _8, None, _1) reads as
// "9600 8N1" and the tables can be checked against their sentences from left to right.
TLineSettings Settings(std::uint32_t rate, TvDataBits d, TvParity p, TvStopBits s) { return {rate, d, p, s}; }

// Builds a read-back in which all four settings were answered. A case where a server stays silent
// starts from this and clears the flags it needs; Runs keeps its values, so such a case also shows
// that the flag decides what is printed, not the value beneath it.
TLineReadBack Known(TLineKind kind, const TLineSettings& runs) {
  TLineReadBack line;
  line.Kind = kind;
  line.Runs = runs;
  line.RateKnown = line.DataBitsKnown = line.ParityKnown = line.StopBitsKnown = true;
  return line;
}

const TLineSettings At9600_8N1 = Settings(9600, TvDataBits::_8, TvParity::None, TvStopBits::_1);

}  // namespace

// The five rows take data bits from 4 to 8, the parity letters N, E, M, S and O, and stop bits 1,
// 1.5 and 2, so a wrong digit or letter for one of them fails a row.
TEST(LineText, SettingsAsPeopleWriteThem) {
  EXPECT_EQ(LineSettingsText(At9600_8N1), "9600 8N1");
  EXPECT_EQ(LineSettingsText(Settings(115200, TvDataBits::_7, TvParity::Even, TvStopBits::_1)), "115200 7E1");
  EXPECT_EQ(LineSettingsText(Settings(110, TvDataBits::_5, TvParity::Mark, TvStopBits::_1_5)), "110 5M1.5");
  EXPECT_EQ(LineSettingsText(Settings(300, TvDataBits::_4, TvParity::Space, TvStopBits::_2)), "300 4S2");
  EXPECT_EQ(LineSettingsText(Settings(600, TvDataBits::_6, TvParity::Odd, TvStopBits::_2)), "600 6O2");
}

// The wording follows the kind of line: a terminal "kept" what it runs, a server "set" it. Only
// the settings that differ are named, so 9600 7E1 against 19200 8E1 mentions the rate and the data
// bits but not the parity.
TEST(LineText, OneSentenceForEachWayALineDiffers) {
  // Runs still says 1 stop bit, yet with the flag cleared the text must be "8N?": a value nobody
  // confirmed may not be shown as what the line runs.
  TLineReadBack unansweredStop = Known(TLineKind::ComPortServer, At9600_8N1);
  unansweredStop.StopBitsKnown = false;
  TLineReadBack nothingAnswered = Known(TLineKind::ComPortServer, At9600_8N1);
  nothingAnswered.RateKnown = nothingAnswered.DataBitsKnown = nothingAnswered.ParityKnown = false;
  nothingAnswered.StopBitsKnown = false;
  TLineReadBack raw;
  raw.Kind = TLineKind::RawTcpServer;
  // Handed in as the note, this must come out word for word: alone when the settings agree, and
  // after "; " when a difference comes first.
  const std::string chip = "110 bit/s runs at about 275 bit/s: FTDI chips cannot go below 183 bit/s";
  const struct {
    const char* What;
    TLineSettings Asked;
    TLineReadBack Line;
    // Note goes in as the third argument of LineDifference. Sentence is the whole expected result,
    // and is empty when there is nothing to tell.
    std::string Note, Sentence;
  } cases[] = {
      {"as asked", At9600_8N1, Known(TLineKind::Terminal, At9600_8N1), "", ""},
      {"closed: nothing to say", Settings(9600, TvDataBits::_7, TvParity::Even, TvStopBits::_1), TLineReadBack{}, "", ""},
      {"a pseudo-terminal keeps 8N1", Settings(9600, TvDataBits::_7, TvParity::Even, TvStopBits::_1),
       Known(TLineKind::Terminal, At9600_8N1), "",
       "the line runs 9600 8N1, not the 9600 7E1 asked: the device kept 8 data bits and no parity"},
      {"four data bits are five on a UART", Settings(9600, TvDataBits::_4, TvParity::None, TvStopBits::_1),
       Known(TLineKind::Terminal, Settings(9600, TvDataBits::_5, TvParity::None, TvStopBits::_1)), "",
       "the line runs 9600 5N1, not the 9600 4N1 asked: there are no 4-bit characters, so 5 were set"},
      {"four data bits on a pseudo-terminal", Settings(9600, TvDataBits::_4, TvParity::None, TvStopBits::_1),
       Known(TLineKind::Terminal, At9600_8N1), "",
       "the line runs 9600 8N1, not the 9600 4N1 asked: there are no 4-bit characters, so 5 were set; the device "
       "kept 8 data bits"},
      {"a rate the driver does not take", Settings(921600, TvDataBits::_8, TvParity::None, TvStopBits::_1),
       Known(TLineKind::Terminal, At9600_8N1), "",
       "the line runs 9600 8N1, not the 921600 8N1 asked: the device kept 9600 bits per second"},
      {"two stop bits and odd parity kept", Settings(9600, TvDataBits::_8, TvParity::Odd, TvStopBits::_2),
       Known(TLineKind::Terminal, Settings(9600, TvDataBits::_8, TvParity::Space, TvStopBits::_1)), "",
       "the line runs 9600 8S1, not the 9600 8O2 asked: the device kept space parity and 1 stop bit"},
      {"a server that answers with its own", Settings(9600, TvDataBits::_7, TvParity::Even, TvStopBits::_1),
       Known(TLineKind::ComPortServer, Settings(19200, TvDataBits::_8, TvParity::Even, TvStopBits::_1)), "",
       "the line runs 19200 8E1, not the 9600 7E1 asked: the server set 19200 bits per second and 8 data bits"},
      {"the stop bits unanswered", Settings(9600, TvDataBits::_8, TvParity::None, TvStopBits::_1_5), unansweredStop,
       "", "the line runs 9600 8N?, not the 9600 8N1.5 asked: the server did not answer the stop bits, so the line "
           "keeps its own"},
      {"none answered", At9600_8N1, nothingAnswered, "",
       "the line runs ? ???, not the 9600 8N1 asked: the server did not answer the rate, the data bits, the parity "
       "and the stop bits, so the line keeps its own"},
      {"socket:// sends nothing", At9600_8N1, raw, "",
       "the line runs the server's settings, not the 9600 8N1 asked: socket:// sends none"},
      {"a chip's note alone", Settings(110, TvDataBits::_8, TvParity::None, TvStopBits::_1),
       Known(TLineKind::Terminal, Settings(110, TvDataBits::_8, TvParity::None, TvStopBits::_1)), chip, chip},
      {"a chip's note after the difference", Settings(110, TvDataBits::_7, TvParity::None, TvStopBits::_1),
       Known(TLineKind::Terminal, Settings(110, TvDataBits::_8, TvParity::None, TvStopBits::_1)), chip,
       "the line runs 110 8N1, not the 110 7N1 asked: the device kept 8 data bits; " + chip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(LineDifference(c.Asked, c.Line, c.Note), c.Sentence);
  }
}

// A pseudo-terminal takes the rate and the stop bits and keeps CS8 without
// parity whatever it is given: the component reads that back, says it in
// the trace, and opens all the same.
TEST(ReadBack, APseudoTerminalIsReadBackAsItRuns) {
  // Keeps the COM variables on a missing path, so an open that overlooked comm.Device would fail
  // instead of reaching a real port.
  TNoRealPorts guard;
  const struct {
    TvBaudRate Rate;
    TvDataBits DataBits;
    TvParity Parity;
    TvStopBits StopBits;
    const char* Runs;
    // Unlike the result of LineDifference, the traced sentence starts with a capital and ends with
    // a full stop.
    std::string Trace;  // "" when the line runs as asked
  } cases[] = {
      {TvBaudRate::___9600, TvDataBits::_8, TvParity::None, TvStopBits::_1, "9600 8N1", ""},
      {TvBaudRate::__19200, TvDataBits::_8, TvParity::None, TvStopBits::_2, "19200 8N2", ""},
      {TvBaudRate::___9600, TvDataBits::_7, TvParity::Even, TvStopBits::_1, "9600 8N1",
       "The line runs 9600 8N1, not the 9600 7E1 asked: the device kept 8 data bits and no parity."},
      {TvBaudRate::___2400, TvDataBits::_4, TvParity::None, TvStopBits::_1, "2400 8N1",
       "The line runs 2400 8N1, not the 2400 4N1 asked: there are no 4-bit characters, so 5 were set; the device "
       "kept 8 data bits."},
      {TvBaudRate::___9600, TvDataBits::_8, TvParity::Mark, TvStopBits::_1_5, "9600 8N2",
       "The line runs 9600 8N2, not the 9600 8M1.5 asked: the device kept no parity and 2 stop bits."},
  };
  // Each row gets its own pseudo-terminal and component, so no setting left by the row before can
  // pass for one this open made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Runs);
    TPtyPair pty;
    TPelComm32 comm;
    TTempTrace trace;
    // Must come after the component is constructed, because its constructor clears the trace file
    // name and nothing would be traced.
    trace.On();
    comm.Device = pty.SlavePath();
    comm.BaudRate = c.Rate;
    comm.DataBits = c.DataBits;
    comm.Parity = c.Parity;
    comm.StopBits = c.StopBits;
    ASSERT_TRUE(comm.OpenPort());
    const TLineReadBack line = comm.ActualLine();
    EXPECT_EQ(line.Kind, TLineKind::Terminal);
    EXPECT_TRUE(line.RateKnown && line.DataBitsKnown && line.ParityKnown && line.StopBitsKnown);
    EXPECT_EQ(LineSettingsText(line.Runs), c.Runs);
    // What was asked stays as given even where the device kept something else: the third row still
    // asks 9600 7E1 while the line runs 9600 8N1. RateOf turns the ordinal into bits per second
    // for the comparison.
    EXPECT_EQ(LineSettingsText(comm.AskedLine()),
              LineSettingsText({RateOf(c.Rate), c.DataBits, c.Parity, c.StopBits}));
    const std::string sentence = LineDifference(comm.AskedLine(), line);
    if (c.Trace.empty()) {
      EXPECT_EQ(sentence, "");
      // Silence has to be checked line by line: an open that got what it asked may trace other
      // things, but not this sentence.
      for (const std::string& l : trace.Lines()) EXPECT_EQ(l.find("The line runs"), std::string::npos) << l;
    } else {
      EXPECT_TRUE(trace.Has(c.Trace)) << testing::PrintToString(trace.Lines());
    }
    // The open goes on as it always did: bytes pass.
    pty.Write("ok", 2);
    comm.ClosePort();
    // Once closed there is no line to describe, so the read-back must not go on reporting the
    // settings of the last open.
    EXPECT_EQ(comm.ActualLine().Kind, TLineKind::Closed);
  }
}

// A setting changed while the port is open counts from the next open, and
// so does what was asked.
TEST(ReadBack, WhatWasAskedIsTheLastOpensAsked) {
  TNoRealPorts guard;
  TPtyPair pty;
  TPelComm32 comm;
  comm.Device = pty.SlavePath();
  // This rate takes precedence over BaudRate, and differs from both the default 110 and the 1200
  // set below, so the checks can tell which source was used.
  comm.BitsPerSecond = 250000;
  comm.DataBits = TvDataBits::_8;
  ASSERT_TRUE(comm.OpenPort());
  // From here the fields describe a different line, 1200 8O1, which only another open would ask
  // for.
  comm.BitsPerSecond = 0;
  comm.BaudRate = TvBaudRate::___1200;
  comm.Parity = TvParity::Odd;
  // Needs a copy taken at the open. Built from the fields now, it would say 1200 8O1, and
  // comparing that with the running 250000 8N1 would blame the device for a difference it did not
  // make.
  EXPECT_EQ(LineSettingsText(comm.AskedLine()), "250000 8N1");
  EXPECT_EQ(LineSettingsText(comm.ActualLine().Runs), "250000 8N1");
  EXPECT_EQ(comm.ActualBaudRate(), 250000u);
  comm.ClosePort();
}
