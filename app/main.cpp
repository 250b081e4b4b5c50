// cardprobe: a test program for a card reader on COM1. With no command it
// is the window; with one (check, read, send, monitor) it runs without one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/CommandLine.h"
#include "commands/Headless.h"
#include "commands/Usage.h"
#include "plot/SavePlot.h"
#include "run/DebugSetting.h"
#include "run/DeviceName.h"
#include "run/Dialogue.h"
#include "run/StandardError.h"
#include "run/ExitCodes.h"
#include "run/TraceSetting.h"
#include "run/Transcript.h"
#include "StandardStreams.h"
#include "window/Application.h"
#include "window/MainWindow.h"
#include "window/Unit1.h"

namespace {

// As bytes: a device or file name that is not UTF-8 must reach its open
// unchanged, which no decoding into text does.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int RunWindow(int& argc, char** argv) {
  TApplication Application(argc, argv);
  Application.setApplicationName("cardprobe");
  Application.setApplicationVersion(CARDPROBE_VERSION);
  // The application has taken its own options out of argc and argv by now.
  const TParsedCommandLine parsed = ParseCommandLine(Arguments(argc, argv));
  if (!parsed.Line) return UsageError(parsed.Error);
  if (parsed.Line->Command != ECommand::Window) return UsageError("put the command first, e.g. cardprobe check");
  const TCommandLine& line = *parsed.Line;
  DebugOutputFromSetting(line.Debug);  // the arguments may have parsed only now

  std::unique_ptr<TTranscript> transcript;
  if (!OpenNamedTranscript(line.Transcript, transcript)) return ExitUsage;
  if (line.Device) {
    // Ambiguous is the caller's to settle now; not found, the open says so.
    const TDeviceName name = TNameResolver().Resolve(*line.Device);
    if (name.Usage) return UsageError(name.Error);
  }
  // A choice made at launch beats the one kept from last time.
  const std::optional<QString> launch = LaunchChoice(line.Device, std::getenv("PELCOMM_COM1"));

  auto Window = std::make_unique<TMainWindow>(QString(), ports::TRoot{}, launch);
  TraceFromEnvironment();  // after the component is made, which clears it
  TForm1* Form1 = Window->Form;
  if (transcript) Form1->Dialogue->AddSink([&transcript](const TEvent& Event) { transcript->Write(Event); });
  Window->show();
  // Closing the window ends the loop; the window and its form then go, and
  // the component closes a port left open.
  return Application.exec();
}

// Qt aborts when the window's platform finds no display. Where neither
// the environment nor the arguments name one or a platform, that is said
// first, as a usage error.
bool DisplayExpected(int argc, char** argv) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(name); value && *value) return true;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("-platform") || std::string_view(argv[i]).starts_with("-display"))
      return true;
  return false;
}

int Main(int argc, char** argv) {
  // Which face to show is settled before any application object exists, so
  // a command never loads the GUI platform.
  const TParsedCommandLine parsed = ParseCommandLine(Arguments(argc, argv));
  // Before any component exists, so no close of one says more than asked.
  DebugOutputFromSetting(parsed.Line && parsed.Line->Debug);
  if (parsed.Line && parsed.Line->Command != ECommand::Window) {
    const TPictureMaker pictures = CommandPictures();
    return RunHeadless(argc, argv, *parsed.Line, &pictures);
  }
  if (!parsed.Line && !parsed.MaybeToolkitOptions) return UsageError(parsed.Error);
  if (!DisplayExpected(argc, argv)) {
    SayOnStandardError(
        "cardprobe: the window needs a display (X11 or Wayland) and none is set; the commands need none "
        "(cardprobe --help)");
    return ExitUsage;
  }
  return RunWindow(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  // A closed output, standard error or the trace on a pipe whose reader
  // has gone is a failed write, in every face, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything may have a line to say, Qt included.
  TakeStandardError();
  const int status = Main(argc, argv);
  SayStandardErrorDropped();
  return status;
}
