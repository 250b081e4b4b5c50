/*
 * Repeats one exchange on one or several devices and turns the outcome into an exit status. Names
 * become readers of a soak object, which works to a plan made from the command line and reports
 * back through callbacks while a single event loop runs. Output changes and the soak's end quit
 * that loop, and it is entered again until the soak is finished. Summaries, JUnit report and
 * picture follow, in that order, and the status is returned after waiting for the remaining
 * output.
 */
#include "commands/SoakCommand.h"

#include <QEventLoop>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/Progress.h"
#include "commands/RateNote.h"
#include "commands/StopSignals.h"
#include "commands/Usage.h"
#include "run/DeviceName.h"
#include "ports/DeviceText.h"
#include "run/Event.h"
#include "run/ExitCodes.h"
#include "run/LineOutput.h"
#include "run/Summary.h"
#include "soak/JUnitReport.h"
#include "soak/SoakReport.h"
#include "soak/SoakRun.h"
#include "run/StandardError.h"

namespace {

struct TNamed {
  std::string Device;      // for the component: empty for COM1's
  std::string Unresolved;  // why it stands for no device
};

// Every --device once, a usb: selector with --all for each device it
// matches, as the single round on several devices takes them. False (a
// usage error said) when one is ambiguous or names nothing for a command.
bool Resolve(const TCommandLine& Line, std::vector<TNamed>& Named) {
  const std::vector<std::string> given = Line.Devices.empty() ? std::vector<std::string>{"COM1"} : Line.Devices;
  const TNameResolver::TList list = TNameResolver().ResolveList(given, Line.All, false, !Line.Devices.empty());
  if (!list.UsageError.empty()) return UsageError(list.UsageError), false;
  // A name that stands for no device is kept with its error, not dropped, so it still gets a
  // reader and a summary.
  for (const TDeviceName& name : list.Names) Named.push_back({name.Named() ? name.Device : name.Given, name.Error});
  return true;
}

TSoakPlan PlanOf(const TCommandLine& Line) {
  TSoakPlan plan;
  plan.Bytes = Line.Bytes;
  plan.Line = Line.Choice();
  plan.Rounds = Line.Repeat;
  // Rounds win over time: should both be set, ForMs stays out of the plan.
  if (!Line.Repeat) plan.ForMs = Line.ForMs;
  plan.IntervalMs = Line.IntervalMs.value_or(0);
  plan.TimeoutMs = Line.TimeoutMs;
  plan.Expect = Line.Expect;
  plan.MaxFailures = Line.MaxFailures;
  plan.StopOnFailure = Line.StopOnFailure;
  return plan;
}

// Part seconds are cut, not rounded, and hours do not wrap: 3725900 ms is 3725 s, shown as
// 1:02:05.
std::string Clock(double Ms) {
  const auto s = static_cast<long long>(Ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

class TSoakCommand {
 public:
  TSoakCommand(const TCommandLine& Line, const TPictureMaker* Pictures) : Line(Line), Pictures(Pictures) {}
  int Run();

 private:
  void Print(const std::string& Text) { Out->Write(Text + '\n'); }
  void Note(const std::string& Text);
  std::string ProgressText() const;
  bool WriteSummaries();
  bool WriteJUnit();
  bool WritePicture();
  int Delivered(int Code);

  // Held by reference, so the parsed command line must outlive this object.
  const TCommandLine& Line;
  const TPictureMaker* Pictures;
  // Indexed like the soak's readers: the callbacks and reports find a name by reader number.
  std::vector<std::string> Labels;
  std::string Record;  // a round's JSON line, its room kept for the next
  std::unique_ptr<TSoakRun> Soak;
  std::unique_ptr<TLineOutput> Out;
  // Null until the signals are watched and again once the rounds are over, hence the checks in
  // Note. Declared after Soak so that it is destroyed first, as its text reads Soak.
  std::unique_ptr<TProgressLine> Progress;
  QEventLoop Loop;
  TStopSignals Signals;
};

// The progress line has no line end, so a message written without clearing it would land on the
// same row.
void TSoakCommand::Note(const std::string& Text) {
  if (Progress) Progress->Clear();
  SayOnStandardErrorF("cardprobe: %s", Text.c_str());
  if (Progress) Progress->Changed();
}

std::string TSoakCommand::ProgressText() const {
  // The running totals, not Overall(): that merges every reader's
  // histogram, too much for four times a second on the loop the rounds
  // run on.
  const TSoakRun::TTally& all = Soak->Tally();
  const std::uint64_t failures = all.Rounds - all.Passed;
  std::string t = "soak: ";
  // Repeat counts rounds per reader: --repeat 100 on 3 devices counts towards 300. Time left stops
  // at zero when the run goes past its time.
  if (Line.Repeat)
    t += std::to_string(all.Rounds) + "/" + std::to_string(*Line.Repeat * Soak->Size()) + " rounds";
  else
    t += std::to_string(all.Rounds) + " rounds, " +
         Clock(std::max(0.0, static_cast<double>(Line.ForMs.value_or(0)) - Soak->ElapsedMs())) + " left";
  // No percentage before the first round, which would divide by zero. One decimal can round up:
  // 9999 of 10000 shows 100.0%, while the failure count beside it stays exact.
  if (all.Rounds) {
    char pass[16];
    std::snprintf(pass, sizeof pass, "%.1f", 100.0 * static_cast<double>(all.Passed) / static_cast<double>(all.Rounds));
    t += ", " + std::string(pass) + "% passed";
  }
  if (all.Times.Count())
    t += ", p50 " + MsText(all.Times.Percentile(0.5)) + " p99 " + MsText(all.Times.Percentile(0.99)) + " ms";
  t += ", " + std::to_string(failures) + (failures == 1 ? " failure" : " failures");
  return t;
}

// Each reader's summary, and one over all when there are several. With
// standard output failed they go to standard error instead, so a run that
// had to stop still says what it found. False when they could not go out.
bool TSoakCommand::WriteSummaries() {
  // Decided once, so all summaries go to the same place even if the output fails between two of
  // them.
  const bool toOut = !Out->Failed();
  if (!toOut)
    SayOnStandardErrorF("cardprobe: standard output failed (%s); the summaries follow here", Out->Failure().c_str());
  auto put = [&](const std::string& text) {
    if (toOut)
      Print(text);
    else
      SayOnStandardErrorF("%s", text.c_str());
  };
  std::size_t passed = 0;
  for (std::size_t i = 0; i < Soak->Size(); ++i) {
    const TReaderSoak& r = Soak->Reader(i);
    TSoakSubject who{Labels[i], Soak->ReaderPassed(i), r.OpenFailure(), 0, 0};
    passed += who.Passed;
    // JSON is for standard output alone; on standard error the summaries are text even with
    // --json.
    if (Line.Json && toOut) {
      put(SoakSummaryJson(who, r.Summary()));
    } else {
      for (const std::string& l : SoakSummaryText(who, r.Summary())) put(l);
    }
  }
  if (Soak->Size() > 1) {
    // The last two values are the readers and how many passed, such as 3 and 2; a single reader's
    // summary has zeros there.
    TSoakSubject all{{}, Soak->Passed(), std::nullopt, Soak->Size(), passed};
    if (Line.Json && toOut) {
      put(SoakSummaryJson(all, Soak->Overall()));
    } else {
      for (const std::string& l : SoakSummaryText(all, Soak->Overall())) put(l);
    }
  }
  return toOut;
}

bool TSoakCommand::WriteJUnit() {
  if (!Line.JUnit) return true;
  std::vector<TJUnitReader> readers;
  for (std::size_t i = 0; i < Soak->Size(); ++i) {
    const TReaderSoak& r = Soak->Reader(i);
    // Points into the reader's own summary, so Soak must live until the XML is made.
    readers.push_back({Labels[i], &r.Summary(), Soak->ReaderPassed(i), r.OpenFailure()});
  }
  std::string error;
  if (WriteReportFile(*Line.JUnit, JUnitXml(readers, Soak->Plan(), Soak->ElapsedMs()), error)) return true;
  SayOnStandardErrorF("cardprobe: the JUnit report could not be written: %s", error.c_str());
  return false;
}

bool TSoakCommand::WritePicture() {
  if (!Line.Plot) return true;
  // Starts as an error, so a run without a picture maker fails here; Save replaces it, with
  // nothing on success.
  std::optional<std::string> error = std::string("this build cannot draw pictures");
  if (Pictures) {
    std::vector<TPictureReader> readers;
    for (std::size_t i = 0; i < Soak->Size(); ++i) {
      const TReaderSoak& r = Soak->Reader(i);
      readers.push_back({ports::DeviceText(Labels[i]), &r.Series(), &r.Summary().RoundTimes()});
    }
    const TSoakSummary all = Soak->Overall();
    const std::string title = std::to_string(Soak->Size()) + (Soak->Size() == 1 ? " reader, " : " readers, ") +
                              std::to_string(all.Rounds()) + " rounds, " + std::to_string(all.Passed()) + " passed";
    error = Pictures->Save(*Line.Plot, title, readers);
  }
  if (!error) return true;
  SayOnStandardErrorF("cardprobe: the picture could not be drawn: %s", error->c_str());
  return false;
}

int TSoakCommand::Delivered(int Code) {
  // Compared with the count before the wait, so the signal that stopped the soak does not also cut
  // off its summaries; a further one does.
  const int signalsBefore = Signals.Count();
  const bool whole = DeliverRest(Loop, {Out.get()}, OutputStallMs, [&] {
    return Signals.Count() != signalsBefore ? "stopped by " + SignalName(Signals.First()) : std::string();
  });
  return whole ? Code : ExitOutput;
}

int TSoakCommand::Run() {
  std::vector<TNamed> named;
  if (!Resolve(Line, named)) return ExitUsage;
  Out = StandardOutput();
  std::vector<std::string> devices;
  for (const TNamed& n : named) devices.push_back(n.Device);
  Soak = std::make_unique<TSoakRun>(devices, PlanOf(Line));
  for (std::size_t i = 0; i < named.size(); ++i) {
    Labels.push_back(Soak->Reader(i).Label());
    // Refused before Start, so the name is reported as a failed open along with the others.
    if (!named[i].Unresolved.empty())
      Soak->Reader(i).Refuse(TOpenFailure{pelcomm::MsgErrorOpening, named[i].Unresolved, ENODEV});
  }
  // A failed output stops the run; what it found still goes out below.
  Out->OnChange = [this] {
    if (Out->Failed()) Soak->Stop();
    // Quits on every change, not just a failure, because the wait in Delivered uses this loop too
    // and must look at the output again.
    Loop.quit();
  };
  if (!Signals.Watch([this] {
        if (Signals.Count() == 1) Soak->Stop();
      })) {
    SayOnStandardErrorF("cardprobe: cannot watch for signals: %s", std::strerror(errno));
    return ExitNotSettled;
  }
  Progress = std::make_unique<TProgressLine>(!Line.Json, [this] { return ProgressText(); });
  Soak->OnRound = [this](std::size_t i, const TRoundResult& r) {
    // JSON records each round; text prints failed rounds only, and passes show up in the totals.
    if (Line.Json) {
      Record.clear();
      AppendSoakRoundJson(Record, Labels[i], r);
      Record += '\n';
      Out->Write(Record);
    } else if (!r.Passed()) {
      if (Progress) Progress->Clear();
      Print(SoakRoundText(Labels[i], r));
    }
    Progress->Changed();
  };
  Soak->OnOpened = [this](std::size_t i, bool first, std::uint32_t) {
    if (first)
      SayLineRunning(Labels[i], Soak->Reader(i).OpenPort());
    else
      Note(ports::DeviceText(Labels[i]) + ": open again");
  };
  Soak->OnLineLost = [this](std::size_t i) { Note(ports::DeviceText(Labels[i]) + ": the line was lost; opening it again"); };
  Soak->OnFinished = [this] { Loop.quit(); };
  // A quit before the loop runs is lost, so Finished is asked before each exec in case the soak
  // ends inside Start.
  Soak->Start();
  while (!Soak->Finished()) Loop.exec();
  Progress->Clear();
  Progress.reset();
  for (std::size_t i = 0; i < Soak->Size(); ++i)
    if (const auto& f = Soak->Reader(i).OpenFailure())
      SayOnStandardErrorF("cardprobe: %s (%s)%s", OpenMessage(f->Message).c_str(), ports::DeviceText(Labels[i]).c_str(),
                   f->Reason.empty() ? "" : (": " + f->Reason).c_str());

  // Three separate calls, not one && chain: a failure in one must not keep the others from being
  // written.
  const bool outputWhole = WriteSummaries();
  const bool reportWritten = WriteJUnit();
  const bool pictureDrawn = WritePicture();
  // Later lines override earlier ones: a signal replaces even a passed verdict, unlike in a fleet
  // run, and a missing summary, report or picture replaces both.
  int code = Soak->Passed() ? ExitSettled : Soak->AnyUnopened() ? ExitNoPort : ExitNotSettled;
  if (Signals.First()) code = ExitBySignal(Signals.First());
  if (!outputWhole || !reportWritten || !pictureDrawn) code = ExitOutput;
  return Delivered(code);
}

}  // namespace

int RunSoak(const TCommandLine& Line, const TPictureMaker* Pictures) {
  TSoakCommand soak(Line, Pictures);
  return soak.Run();
}
