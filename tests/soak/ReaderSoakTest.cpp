// The soak engine against virtual readers that misbehave on purpose: every
// injected fault is counted as its verdict, a vanished reader's rounds are
// lost lines and the run goes on once it is back, bytes before the command
// are never the reply.
#include <gtest/gtest.h>

#include <thread>

#include "Await.h"
#include "CardReader.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "soak/SoakRun.h"

using namespace std::chrono_literals;
using testsupport::Await;

namespace {

// Runs the soak engine in the test's own Qt event loop against simulated readers and a bare
// pseudo-terminal. A test adjusts the plan made here, which expects status 3, hooks a recorder to
// the run and calls Start. Await then turns the loop until the run reports that it has finished.
// Only after that are the recorded rounds and the run's summaries compared with what the reader
// was told to do.
TSoakPlan CheckPlan() {
  TSoakPlan plan;
  plan.Bytes = {0x02, 0x2D, 0x03};
  plan.Expect = 3;
  return plan;
}

// Takes the options by value, so a caller can go on reading its own copy, as the tests do for the
// faults and the link. The reader is already started when it is returned, and it belongs to the
// caller, who must keep it while a run uses its device.
std::unique_ptr<cardsim::TCardReader> StartReader(cardsim::TReaderOptions options) {
  auto reader = std::make_unique<cardsim::TCardReader>(std::move(options));
  reader->Start();
  return reader;
}

// Rounds are kept in the order they were reported, without the reader they came from, so single
// rounds are examined only in the runs with one reader.
struct TRecorded {
  std::vector<TRoundResult> Rounds;
  bool Finished = false;
};

// Must be called before Start, or early rounds would go unrecorded. The callbacks hold a reference
// to the record, which has to stay in place while the run can still call them.
void Record(TSoakRun& run, TRecorded& into) {
  run.OnRound = [&into](std::size_t, const TRoundResult& r) { into.Rounds.push_back(r); };
  run.OnFinished = [&into] { into.Finished = true; };
}

// Faults set for every third, fourth and fifth command can coincide in one round. The expected
// figures therefore come from the reader's FaultCount and FaultFor, which settle on one fault a
// round, and the passes are what remains of the 20.
TEST(ReaderSoakTest, EveryInjectedFaultIsCountedAsItsVerdictAndRoundTimesFollowTheDelay) {
  cardsim::TReaderOptions options;
  options.Reply.Delay = 30ms;
  options.Faults.DropEvery = 4;
  options.Faults.GarbleEvery = 5;
  options.Faults.StatusEvery = 3;
  options.Faults.OtherStatus = 0x1E;
  auto reader = StartReader(options);

  TSoakPlan plan = CheckPlan();
  plan.Rounds = 20;
  // Has to leave room for an answered round, 30 ms of delay plus the quiet time, or good rounds
  // would count as NoReply.
  plan.TimeoutMs = 400;
  TSoakRun run({reader->DevicePath()}, plan);
  TRecorded seen;
  Record(run, seen);
  run.Start();
  ASSERT_TRUE(Await([&] { return seen.Finished; }, 60s));

  const TSoakSummary& s = run.Reader(0).Summary();
  ASSERT_FALSE(run.Reader(0).OpenFailure());
  EXPECT_EQ(s.Rounds(), 20u);
  EXPECT_EQ(s.Count(ERoundVerdict::NoReply), reader->FaultCount(cardsim::EFault::Drop));
  EXPECT_EQ(s.Count(ERoundVerdict::NoStatus), reader->FaultCount(cardsim::EFault::Garble));
  EXPECT_EQ(s.Count(ERoundVerdict::WrongStatus), reader->FaultCount(cardsim::EFault::OtherStatus));
  EXPECT_EQ(s.Passed(), 20 - reader->FaultCount(cardsim::EFault::Drop) - reader->FaultCount(cardsim::EFault::Garble) -
                            reader->FaultCount(cardsim::EFault::OtherStatus));
  EXPECT_GT(s.Passed(), 0u);
  EXPECT_GT(s.Failures(), 0u);
  // Each round's verdict is the one its command number was given.
  ASSERT_EQ(seen.Rounds.size(), 20u);
  for (const TRoundResult& r : seen.Rounds) {
    const cardsim::EFault f = cardsim::FaultFor(options.Faults, r.Round);
    const ERoundVerdict want = f == cardsim::EFault::Drop     ? ERoundVerdict::NoReply
                               : f == cardsim::EFault::Garble ? ERoundVerdict::NoStatus
                               : f == cardsim::EFault::OtherStatus ? ERoundVerdict::WrongStatus
                                                                   : ERoundVerdict::Pass;
    EXPECT_EQ(r.Verdict, want) << "round " << r.Round;
    if (want == ERoundVerdict::WrongStatus) {
      // The other status was set to the byte 0x1E, which reads as status 0.
      EXPECT_EQ(r.Status, 0);
    }
    if (want == ERoundVerdict::NoStatus) {
      EXPECT_EQ(r.Reply, std::string(1, '\x3F'));
    }
  }
  EXPECT_FALSE(run.Passed());
  // The reader's delay and the quiet time are in every round time; what the
  // program adds is measured by the bench, not here.
  EXPECT_GE(s.RoundTimes().Min(), 30 + QuietMs - 5);
  // The minimum shows that no round was faster than the delay and quiet time allow, less 5 ms of
  // slack. The upper limit is put on the median, so a few slow rounds on a busy machine do not
  // fail the test.
  EXPECT_LT(s.RoundTimes().Percentile(0.5), 30 + QuietMs + 150);
}

TEST(ReaderSoakTest, AVanishedReaderFailsItsRoundsAsLostLinesAndTheSoakGoesOnOnceItIsBack) {
  testsupport::TTempDir dir;
  cardsim::TReaderOptions options;
  options.Reply.Delay = 5ms;
  options.Link = dir / "reader";
  // The reader goes at about 700 ms and returns 900 ms later, at about 1600 ms, which leaves over
  // two seconds of the 4000 for passing rounds.
  options.Faults.VanishAfter = 700ms;
  options.Faults.ReappearAfter = 900ms;
  auto reader = StartReader(options);

  TSoakPlan plan = CheckPlan();
  plan.ForMs = 4000;
  // The run gets the link and not DevicePath, so the name it reopens is the same before and after
  // the gap.
  TSoakRun run({options.Link}, plan);
  TRecorded seen;
  Record(run, seen);
  run.Start();
  ASSERT_TRUE(Await([&] { return seen.Finished; }, 30s));

  const TSoakSummary& s = run.Reader(0).Summary();
  EXPECT_GE(s.Count(ERoundVerdict::LostLine), 1u);
  // No third verdict is allowed: a round cut off by the vanishing must count as a lost line, not
  // as a missing reply.
  EXPECT_EQ(s.Passed() + s.Count(ERoundVerdict::LostLine), s.Rounds());
  EXPECT_EQ(s.Reopens(), 1u);
  EXPECT_GE(s.TimeWithoutLineMs(), 900 - 50);
  EXPECT_LT(s.TimeWithoutLineMs(), 4000);
  ASSERT_FALSE(seen.Rounds.empty());
  EXPECT_TRUE(seen.Rounds.back().Passed()) << "the rounds after the reader came back pass";
  EXPECT_TRUE(seen.Rounds.front().Passed());
  // Rounds without a line are paced by the back-off, not sent back to back.
  EXPECT_LE(s.Count(ERoundVerdict::LostLine), 5u);
  // ForMs limits when a round may start, so the last one began before 4000 ms.
  EXPECT_LT(seen.Rounds.back().TMs, 4000);
}

TEST(ReaderSoakTest, BytesBeforeTheCommandAreReportedAsSuchAndNeverTakenAsTheReply) {
  testsupport::TPtyPair pty;
  TSoakPlan plan = CheckPlan();
  plan.Rounds = 2;
  plan.IntervalMs = 2000;
  TSoakRun run({pty.SlavePath()}, plan);
  TRecorded seen;
  Record(run, seen);
  // Taken before the thread and the run start, so the peer can time its stray bytes against the
  // second command, which is due about 2000 ms in.
  const auto start = std::chrono::steady_clock::now();
  // The reader: answers the first command; 150 ms before the second, bytes
  // of its own, handed over after the second is sent; then the answer.
  std::thread peer([&] {
    // Blocks until the whole command has arrived. This needs a thread of its own because the
    // test's thread must keep turning the event loop that sends the command.
    pty.ReadExactly(3, 10s);
    pty.Write({0x21});
    std::this_thread::sleep_until(start + 1850ms);
    pty.Write({0x55, 0x55});
    pty.ReadExactly(3, 10s);
    // The pause keeps the answer out of the block with the two 0x55 bytes; joined to them it would
    // not be the one-byte reply 0x21.
    std::this_thread::sleep_for(300ms);
    pty.Write({0x21});
  });
  run.Start();
  const bool finished = Await([&] { return seen.Finished; }, 30s);
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  peer.join();
  ASSERT_TRUE(finished);
  ASSERT_EQ(seen.Rounds.size(), 2u);
  EXPECT_TRUE(seen.Rounds[0].Passed());
  EXPECT_EQ(seen.Rounds[0].BytesBefore, 0u);
  const TRoundResult& second = seen.Rounds[1];
  EXPECT_EQ(second.BytesBefore, 2u);
  EXPECT_EQ(second.Reply, "\x21");
  EXPECT_TRUE(second.Passed());
  ASSERT_TRUE(second.RttMs);
  EXPECT_GE(*second.RttMs, QuietMs);
  EXPECT_EQ(run.Reader(0).Summary().BytesBefore(), 2u);
}

TEST(ReaderSoakTest, RoundsStartAnIntervalApartAndStopEndsTheRunAtOnce) {
  cardsim::TReaderOptions options;
  options.Reply.Delay = 10ms;
  auto reader = StartReader(options);
  TSoakPlan plan = CheckPlan();
  plan.Rounds = 3;
  plan.IntervalMs = 500;
  TSoakRun paced({reader->DevicePath()}, plan);
  TRecorded seen;
  Record(paced, seen);
  paced.Start();
  ASSERT_TRUE(Await([&] { return seen.Finished; }, 30s));
  ASSERT_EQ(seen.Rounds.size(), 3u);
  // Consecutive starts are compared, with 1 ms of slack on the 500 ms interval.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(seen.Rounds[i].TMs - seen.Rounds[i - 1].TMs, 499) << i;
  EXPECT_TRUE(paced.Passed());

  // A reader that never answers: Stop during a round ends it there, the
  // round under way not counted.
  cardsim::TReply silent;
  silent.Silent = true;
  reader->SetReply(silent);
  // With the round limit gone and a minute to run, nothing but Stop can end this run within the
  // test's waits.
  plan.Rounds.reset();
  plan.ForMs = 60000;
  TSoakRun stopped({reader->DevicePath()}, plan);
  TRecorded none;
  Record(stopped, none);
  stopped.Start();
  ASSERT_TRUE(Await([&] { return stopped.Reader(0).RoundsStarted() == 1; }, 10s));
  stopped.Stop();
  // Checked without turning the event loop again: Stop must have called OnFinished by the time it
  // returns.
  EXPECT_TRUE(none.Finished);
  EXPECT_TRUE(stopped.Finished());
  EXPECT_EQ(stopped.Reader(0).Summary().Rounds(), 0u);
  EXPECT_TRUE(none.Rounds.empty());
}

TEST(ReaderSoakTest, ManyReadersAtOnceAFirstOpenThatFailsAndStopOnFailure) {
  cardsim::TReaderOptions good, bad;
  good.Reply.Delay = bad.Reply.Delay = 5ms;
  bad.Faults.DropEvery = 2;
  auto a = StartReader(good), b = StartReader(bad), c = StartReader(good);

  TSoakPlan plan = CheckPlan();
  plan.Rounds = 4;
  plan.TimeoutMs = 300;
  // The second reader drops every second of its 4 commands, which makes 2 failures, just within
  // this limit.
  plan.MaxFailures = 2;
  TSoakRun run({a->DevicePath(), b->DevicePath(), c->DevicePath(), "/nonexistent/reader"}, plan);
  TRecorded seen;
  Record(run, seen);
  run.Start();
  ASSERT_TRUE(Await([&] { return seen.Finished; }, 30s));
  EXPECT_TRUE(run.ReaderPassed(0));
  EXPECT_TRUE(run.ReaderPassed(1)) << "two failures are allowed";
  EXPECT_EQ(run.Reader(1).Summary().Count(ERoundVerdict::NoReply), 2u);
  EXPECT_TRUE(run.ReaderPassed(2));
  EXPECT_FALSE(run.ReaderPassed(3));
  ASSERT_TRUE(run.Reader(3).OpenFailure());
  EXPECT_EQ(run.Reader(3).Summary().Rounds(), 0u);
  EXPECT_TRUE(run.AnyUnopened());
  const TSoakSummary all = run.Overall();
  // Three readers do 4 rounds each, 12 in all, and 2 of them fail. The device that never opened
  // adds no rounds, but it still counts as not passed.
  EXPECT_EQ(all.Rounds(), 12u);
  EXPECT_EQ(all.Passed(), 10u);
  // The running totals a progress line shows are the merged summary's.
  const TSoakRun::TTally& tally = run.Tally();
  EXPECT_EQ(tally.Rounds, all.Rounds());
  EXPECT_EQ(tally.Passed, all.Passed());
  EXPECT_EQ(tally.Times.Count(), all.RoundTimes().Count());
  for (double p : {0.5, 0.99}) EXPECT_EQ(tally.Times.Percentile(p), all.RoundTimes().Percentile(p)) << p;
  EXPECT_EQ(tally.Times.Max(), all.RoundTimes().Max());

  plan.MaxFailures = 0;
  plan.StopOnFailure = true;
  plan.Rounds = 50;
  TSoakRun fast({a->DevicePath(), b->DevicePath()}, plan);
  TRecorded first;
  Record(fast, first);
  fast.Start();
  ASSERT_TRUE(Await([&] { return first.Finished; }, 30s));
  EXPECT_TRUE(fast.StoppedOnFailure());
  EXPECT_EQ(fast.Reader(1).Summary().Failures(), 1u);
  // The two readers had 2 * 50 = 100 rounds ahead of them, so a small total shows that the first
  // failure stopped both.
  EXPECT_LT(fast.RoundsDone(), 10u);
}

}  // namespace
