// One exchange's outcome as every face judges it, and the summary every
// face writes of it: the verdicts, their exit statuses and texts, both
// summary forms.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "run/ExitCodes.h"
#include "run/Outcome.h"
#include "run/Summary.h"

namespace {

// A command sent at 100 ms and, when Reply is set, its reply 271.3 ms later.
TExchange Sent(std::optional<std::string> Reply = std::nullopt) {
  TExchange seen;
  // The command has to be recorded first: Saw takes a received block for the reply only after a
  // send, and the round trip is counted from it.
  seen.Saw({100.0, '>', "\x02\x2D\x03"});
  if (Reply) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns one.
    EXPECT_TRUE(seen.Saw({371.3, '<', *Reply}));
  }
  return seen;
}

}  // namespace

// Each exchange is built by hand and judged without a port or a clock. Where several things
// happened in one exchange, the case fixes which of them decides the verdict.
TEST(Outcome, EachVerdictHasItsExitStatusAndTexts) {
  struct TCase {
    const char* What;
    TExchange Seen;
    std::optional<int> Expect;
    EVerdict Verdict;
    int Exit;
    std::string Text, Error;
  };
  // With no reply after it, the line error becomes the verdict, yet Text still says that no reply
  // came; the error's own words go into Error.
  TExchange lineError = Sent();
  lineError.Saw({200.0, '!', "Comm Event: Parity error"});
  TExchange lost = Sent();
  lost.HungUp = true;
  TExchange stopped = Sent();
  stopped.Signal = SIGINT;
  stopped.HungUp = true;  // the signal is what ended the wait
  TExchange failedOutput = Sent();
  // Both an output failure and a signal are set: the output failure decides the verdict, the exit
  // status and the texts.
  failedOutput.OutputFailure = "standard output: Broken pipe";
  failedOutput.Signal = SIGTERM;
  // The command is in the record all the same, so HandedOver alone must turn this from "no reply"
  // into its own verdict.
  TExchange notHanded = Sent();
  notHanded.HandedOver = false;
  // A status that arrives after a line error still passes. The error is not dropped, though: it
  // stays in Error beside the passing verdict.
  TExchange errorThenStatus = Sent();
  errorThenStatus.Saw({150.0, '!', "Comm Event: Framing error"});
  errorThenStatus.Saw({371.3, '<', "\x21"});
  // A status is a single reply byte counted from 0x1E: 0x1E is 0, 0x1F is 1 and 0x21 is 3. The
  // byte 0x41 and the three-byte reply carry none. With no expected status given, whichever status
  // comes passes.
  const TCase cases[] = {
      {"a status", Sent("\x21"), std::nullopt, EVerdict::Passed, ExitSettled, "status 3 after 271.3 ms", ""},
      {"the status expected", Sent("\x1E"), 0, EVerdict::Passed, ExitSettled, "status 0 after 271.3 ms", ""},
      {"another status", Sent("\x1F"), 3, EVerdict::WrongStatus, ExitNotSettled,
       "status 1 after 271.3 ms, expected 3", ""},
      {"no status", Sent("\x02\x34\x03"), std::nullopt, EVerdict::NoStatus, ExitNotSettled,
       "reply of 3 bytes, no status after 271.3 ms", ""},
      {"one byte, no status", Sent("\x41"), std::nullopt, EVerdict::NoStatus, ExitNotSettled,
       "reply of 1 byte, no status after 271.3 ms", ""},
      {"nothing", Sent(), std::nullopt, EVerdict::NoReply, ExitNotSettled, "no reply within 1000 ms", ""},
      {"a line error", lineError, std::nullopt, EVerdict::LineError, ExitNotSettled, "no reply within 1000 ms",
       "Comm Event: Parity error"},
      {"a line error, then a status", errorThenStatus, std::nullopt, EVerdict::Passed, ExitSettled,
       "status 3 after 271.3 ms", "Comm Event: Framing error"},
      {"the line lost", lost, std::nullopt, EVerdict::LineLost, ExitNotSettled, "the line was lost before a reply",
       "the line was lost"},
      {"a signal", stopped, std::nullopt, EVerdict::Stopped, 128 + SIGINT, "stopped by SIGINT before a reply",
       "stopped by SIGINT"},
      {"the output failed", failedOutput, std::nullopt, EVerdict::OutputFailed, ExitOutput,
       "the output failed before a reply", "standard output: Broken pipe"},
      {"never handed over", notHanded, std::nullopt, EVerdict::NotHandedOver, ExitNotSettled,
       "the bytes could not be handed to the port", "the bytes could not be handed to the port"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The 1000 is the time allowed in milliseconds; in these cases it shows only in the text "no
    // reply within 1000 ms".
    const TOutcome o = JudgeExchange(c.Seen, c.Expect, 1000);
    EXPECT_EQ(o.Verdict, c.Verdict);
    EXPECT_EQ(o.Exit, c.Exit);
    EXPECT_EQ(o.Text, c.Text);
    EXPECT_EQ(o.Error, c.Error);
    EXPECT_EQ(o.Passed(), c.Verdict == EVerdict::Passed);
  }
}

// A monitor sends nothing, so even the lone byte 0x21, which would be status 3 in an exchange,
// only adds to the totals: 2 + 1 = 3 bytes in 2 blocks.
TEST(Outcome, AMonitorCountsWhatCameAndHasNoReply) {
  TExchange seen;
  seen.Saw({10.0, '<', "ab"});
  seen.Saw({20.0, '<', "\x21"});
  // 5000.04 is written with one decimal, as 5000.0.
  TOutcome ended = JudgeMonitor(seen, 5000.04);
  EXPECT_EQ(ended.Verdict, EVerdict::Ended);
  EXPECT_EQ(ended.Exit, ExitSettled);
  EXPECT_EQ(ended.Text, "ended after 5000.0 ms: 2 blocks, 3 bytes");
  EXPECT_FALSE(ended.Status);
  EXPECT_FALSE(ended.RttMs);
  seen.Signal = SIGHUP;
  EXPECT_EQ(JudgeMonitor(seen, 12.0).Text, "stopped by SIGHUP after 12.0 ms: 2 blocks, 3 bytes");
  // The signal is still set here, so a lost line outranks it. That is the reverse of
  // JudgeExchange, where the signal wins over the hang-up.
  seen.HungUp = true;
  const TOutcome lost = JudgeMonitor(seen, 12.0);
  EXPECT_EQ(lost.Text, "the line was lost after 12.0 ms: 2 blocks, 3 bytes");
  EXPECT_EQ(lost.Exit, ExitNotSettled);
  EXPECT_EQ(JudgeMonitor(TExchange{}, 1.0).Text, "ended after 1.0 ms: 0 blocks, 0 bytes");
}

// The Member form is for one device among several: its text starts with the device's name, and its
// JSON puts the device first and adds "passed". The Single form has neither the prefix nor that
// field.
TEST(Summary, BothFormsForPeopleAndScripts) {
  const TOutcome passed = JudgeExchange(Sent("\x21"), std::nullopt, 1000);
  EXPECT_EQ(SummaryText(passed, "/tmp/reader", ESummaryForm::Single), "status 3 after 271.3 ms");
  EXPECT_EQ(SummaryText(passed, "/tmp/reader", ESummaryForm::Member), "/tmp/reader: status 3 after 271.3 ms");
  EXPECT_EQ(SummaryJson(passed, "/tmp/reader", ESummaryForm::Single),
            R"({"status":3,"rtt_ms":271.3,"bytes":1,"device":"/tmp/reader","error":null,)"
            R"("verdict":"status 3 after 271.3 ms"})");
  EXPECT_EQ(SummaryJson(passed, "/tmp/reader", ESummaryForm::Member),
            R"({"device":"/tmp/reader","status":3,"rtt_ms":271.3,"bytes":1,"error":null,"passed":true,)"
            R"("verdict":"status 3 after 271.3 ms"})");

  // The three parts are the error, the reason behind it and its errno. The text form trims the
  // error's trailing space before joining the reason with a colon, while the JSON keeps the error
  // exactly as given, space included.
  const TOutcome unopened = JudgeOpenFailure({"File handle is not a comm handle. ", "not a terminal", 25});
  EXPECT_EQ(unopened.Verdict, EVerdict::NotOpened);
  EXPECT_EQ(unopened.Exit, ExitNoPort);
  EXPECT_EQ(SummaryText(unopened, "/dev/null", ESummaryForm::Single),
            "the port could not be opened: File handle is not a comm handle.: not a terminal");
  EXPECT_EQ(SummaryJson(unopened, "/dev/null", ESummaryForm::Member),
            R"({"device":"/dev/null","status":null,"rtt_ms":null,"bytes":0,)"
            R"("error":"File handle is not a comm handle. ","reason":"not a terminal","errno":25,"passed":false,)"
            R"("verdict":"the port could not be opened: File handle is not a comm handle.: not a terminal"})");
  // No reason, no "reason" or "errno".
  EXPECT_EQ(SummaryJson(JudgeOpenFailure({"Unable to create Read thread", {}, 0}), "x", ESummaryForm::Single)
                .find("errno"),
            std::string::npos);
  EXPECT_EQ(PassedText(1, 2), "1 of 2 devices passed");
}

// A reply is what comes after the command: a block before it, or one
// handed over too soon after the send to have begun after it, is counted
// as such and never taken for the reply.
TEST(Outcome, BytesBeforeTheCommandAreNeverTheReply) {
  // The count takes in both kinds of early bytes: 3 that came before the send and 2 that came 80
  // ms after it, so 5. The status is then judged from the later block alone.
  TExchange seen;
  EXPECT_FALSE(seen.Saw({10.0, '<', "xyz"}));
  EXPECT_FALSE(seen.Saw({100.0, '>', "\x02\x2D\x03"}));
  EXPECT_FALSE(seen.Saw({180.0, '<', "ab"}));  // quiet since before the send
  EXPECT_TRUE(seen.Saw({371.3, '<', "\x21"}));
  EXPECT_EQ(seen.BytesBefore, 5u);
  const TOutcome o = JudgeExchange(seen, 3, 1000);
  EXPECT_TRUE(o.Passed());
  ASSERT_TRUE(o.RttMs);
  // Compared with a tolerance because 371.3 - 100.0 is not exact in binary floating point.
  EXPECT_NEAR(*o.RttMs, 271.3, 1e-9);
  EXPECT_EQ(o.BytesBefore, 5u);
  EXPECT_EQ(SummaryText(o, "/dev/x", ESummaryForm::Member),
            "/dev/x: status 3 after 271.3 ms; 5 bytes came before the command");
  EXPECT_NE(SummaryJson(o, "/dev/x", ESummaryForm::Member).find("\"bytes_before\":5,"), std::string::npos);

  // A full block is handed over at once: it may have begun after the send.
  TExchange full;
  full.Saw({100.0, '>', "\x02"});
  EXPECT_TRUE(full.Saw({120.0, '<', std::string(2048, 'A')}));
  EXPECT_EQ(full.BytesBefore, 0u);
}
