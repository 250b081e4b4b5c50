// The command line: help, version, and every kind of usage error, which
// exits with 2, names the bad value and opens nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Probe.h"

#ifndef CARDPROBE_VERSION
#error "CARDPROBE_VERSION must be the project's version"
#endif

namespace {

using namespace headlesstest;

TEST(Usage, HelpListsEveryCommandAndOption) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    TRun run = RunProbe({help});
    ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
    for (const char* word : {"check", "read", "send", "monitor", "list", "--device", "--baud", "--parity", "--data-bits",
                             "--stop-bits", "--timeout", "--expect", "--for", "--json", "--transcript", "--debug",
                             "--help", "--version", "PELCOMM_COM1", "PELCOMM_COM2", "PELCOMM_DEBUG", "Exit status"})
      EXPECT_NE(run.Out.find(word), std::string::npos) << word;
    // Each allowed value of the line options is named.
    for (const char* value : {"115200", "921600", "usb:VVVV:PPPP[:SERIAL]", "mark", "space", "1.5"})
      EXPECT_NE(run.Out.find(value), std::string::npos) << value;
  }
}

TEST(Usage, VersionIsTheProjectsVersion) {
  for (const char* version : {"--version", "-v"}) {
    TRun run = RunProbe({version});
    ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
    // The whole output is compared, so an extra line or a missing newline fails too.
    EXPECT_EQ(run.Out, std::string("cardprobe ") + CARDPROBE_VERSION + "\n");
  }
}

// No display and no platform named: the window says in one line what it
// needs and that the commands need none, instead of Qt's abort.
TEST(Usage, TheWindowWithoutADisplaySaysSoAndExitsWithTwo) {
  // These entries replace the defaults of ProbeEnv, which would otherwise name a platform that
  // does not exist. DISPLAY is empty rather than absent, so an empty value has to count as none
  // set.
  const std::vector<testsupport::TEnvChange> none{
      {"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", std::nullopt}};
  // An option without a command still means the window, so both argument lists must give the same
  // message.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--device", "/dev/null"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    TRun run = RunProbe(args, none);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    // Compared in full: a line of Qt's own next to the message would fail the test.
    EXPECT_EQ(run.Err,
              "cardprobe: the window needs a display (X11 or Wayland) and none is set; the commands need none "
              "(cardprobe --help)\n");
    EXPECT_TRUE(run.Out.empty()) << run.Show();
  }
}

// One command line and the words its refusal must contain. Says is searched for as a substring, so
// a case may give just the part of the message that matters to it.
struct TBadCase {
  std::vector<std::string> Args;
  const char* Says;  // in the message on standard error
};

TEST(Usage, BadArgumentsExitWithTwoAndNameTheValue) {
  const TBadCase cases[] = {
      {{"chek"}, "unknown command \"chek\""},
      {{"check", "--baud", "0"}, "--baud: \"0\" is not a rate in bits per second (1 to 100000000)"},
      {{"check", "--baud", "fast"}, "\"fast\" is not a rate"},
      {{"check", "--device", "usb:0403"}, "\"usb:0403\" is not usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL"},
      {{"list", "--device", "/dev/ttyUSB0"}, "--device does not go with list"},
      {{"list", "--timeout", "5"}, "--timeout only goes with check, read and send"},
      {{"check", "--parity", "weird"}, "--parity: \"weird\" is not one of none, odd, even, mark, space"},
      {{"check", "--data-bits", "9"}, "--data-bits: \"9\" is not one of 4, 5, 6, 7, 8"},
      {{"check", "--stop-bits", "3"}, "--stop-bits: \"3\" is not one of 1, 1.5, 2"},
      {{"check", "--timeout", "0"}, "--timeout: \"0\" is not a time in ms"},
      {{"check", "--timeout", "soon"}, "--timeout: \"soon\" is not a time in ms"},
      {{"check", "--expect", "4"}, "--expect: \"4\" is not a status digit"},
      {{"check", "--expect", "21"}, "--expect: \"21\" is not a status digit"},
      {{"monitor", "--for", "-1"}, "--for: \"-1\" is not a duration"},
      {{"list", "--for", "100"}, "--for does not go with list"},
      {{"monitor", "--expect", "3"}, "--expect only goes with check, read and send"},
      {{"monitor", "--timeout", "100"}, "--timeout only goes with check, read and send"},
      {{"send"}, "send needs the bytes"},
      {{"send", "02", "zz"}, "send: \"zz\" is not a hex byte"},
      {{"send", "123"}, "send: \"123\" is not a hex byte"},
      {{"send", ""}, "is not a hex byte"},
      {{"check", "02"}, "unexpected argument \"02\""},
      {{"check", "--bogus"}, "bogus"},
      {{"check", "--device"}, "--device"},
      {{"--json"}, "--json needs a command"},
      {{"--baud", "9600"}, "--baud needs a command"},
      {{"--transcript", ""}, "--transcript needs a file name"},
      // Longer than any path: said by its size, never echoed whole.
      {{"check", "--device", "/dev/" + std::string(100 * 1024, 'a')},
       "--device: a device name of 102405 bytes is longer than 4095, the longest path Linux opens"},
      {{"--device", "/dev/" + std::string(100 * 1024, 'a')}, "a device name of 102405 bytes is longer than 4095"},
      // One dash too few is a typo, not an option of the window's toolkit.
      {{"-json", "check"}, "Unknown options: j, s, o, n"},
      {{"-device", "/dev/null"}, "Unknown options: d, e, i, c, e"},
  };
  for (const TBadCase& c : cases) {
    std::string shown;
    for (const auto& a : c.Args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // The component says "Time to Exit" at a close when asked to.
    TRun run = RunProbe(c.Args, {{"PELCOMM_DEBUG", "1"}});
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("cardprobe --help"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("Time to Exit"), std::string::npos) << "a port was opened";
  }
}

// Options may come before the command, and take the --name=value form.
TEST(Usage, OptionsGoAnywhereAroundTheCommand) {
  TReader reader({"--status", "1E"});
  // The exit status alone shows that the options were taken from both sides of the command. Had
  // --device been passed over, the run would have fallen back on PELCOMM_COM1, which ProbeEnv
  // points at a path that does not exist, and could not have ended with 0.
  TRun run = RunProbe({"--expect=0", "--device=" + reader.Device, "check", "--timeout=2000"});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
}

}  // namespace
