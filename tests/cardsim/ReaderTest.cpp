// The reader in-process, talked to from a plain host on its device side.
#include "CardReader.h"
#include "Hex.h"
#include "Host.h"

#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>

using namespace std::chrono_literals;
using cardsim::CheckCardCommand;
using cardsim::EFrame;
using cardsim::ReadCardCommand;
using cardsim::TCardReader;
using cardsim::TReaderOptions;
using cardsim::TReply;
using cardsimtest::TBytes;
using cardsimtest::THost;

namespace {

// Upper bound for waits that should succeed. ReadExactly returns once its bytes are in, so a
// passing test doesn't use the five seconds; only a missing answer costs them.
constexpr auto Deadline = 5s;

TReply Status(std::uint8_t b) {
  TReply r;
  r.Status = b;
  return r;
}

// Raw bytes stand in place of the status byte, not behind it: the Raw2020 case expects 20 20 and
// no 21 in front.
TReply Raw(TBytes bytes) {
  TReply r;
  r.Raw = std::move(bytes);
  return r;
}

// Takes either kind of reply as its first part, since only Rest and Gap are set here; SplitTest
// uses it with the status first and with the data first.
TReply Split(TReply first, TBytes rest, std::chrono::milliseconds gap) {
  first.Rest = std::move(rest);
  first.Gap = gap;
  return first;
}

// The reader comes back already started, so a host can open DevicePath at once. With no argument
// the reply keeps its defaults, which the tests see as a single 21.
std::unique_ptr<TCardReader> StartReader(TReply reply = {}) {
  TReaderOptions o;
  o.Reply = std::move(reply);
  auto r = std::make_unique<TCardReader>(std::move(o));
  r->Start();
  return r;
}

// The first argument is taken by value, so appending to it leaves the shared command constants as
// they were.
TBytes Concat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Comparing text instead of vectors makes a failed check print readable bytes, and lets "" stand
// for nothing received.
std::string Hex(const TBytes& b) { return cardsim::ToHex(b); }

// ---- replies -------------------------------------------------------------

struct TReplyCase {
  const char* Name;
  TReply Reply;
  TBytes Send;
  TBytes Expect;
  EFrame Frame;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as a dump of the struct's bytes.
void PrintTo(const TReplyCase& c, std::ostream* os) { *os << c.Name; }

class ReplyTest : public ::testing::TestWithParam<TReplyCase> {};

TEST_P(ReplyTest, AnswersOnceWithTheConfiguredBytes) {
  const auto& c = GetParam();
  auto reader = StartReader(c.Reply);
  THost host(reader->DevicePath());
  host.Write(c.Send);
  // Reads no more than the expected count, so a surplus byte is left on the line for the next
  // check to find.
  EXPECT_EQ(Hex(host.ReadExactly(c.Expect.size(), Deadline)), Hex(c.Expect));
  EXPECT_EQ(Hex(host.ReadAvailable(150ms)), "") << "more than one reply";
  EXPECT_EQ(reader->Frames(), std::vector<EFrame>{c.Frame});
  EXPECT_EQ(Hex(reader->Received()), Hex(c.Send));
}

// The start byte 02 counts as a frame only when sent alone; the same byte opens both commands, 02
// 2D 03 and 02 34 00 1C 03. The last argument turns Name into the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    ::testing::Values(TReplyCase{"CheckCardDefault", {}, CheckCardCommand, {0x21}, EFrame::CheckCard},
                      TReplyCase{"ReadCardDefault", {}, ReadCardCommand, {0x21}, EFrame::ReadCard},
                      TReplyCase{"BareStartByte", {}, {0x02}, {0x21}, EFrame::BareStart},
                      TReplyCase{"Status20", Status(0x20), CheckCardCommand, {0x20}, EFrame::CheckCard},
                      TReplyCase{"Status1F", Status(0x1F), ReadCardCommand, {0x1F}, EFrame::ReadCard},
                      TReplyCase{"Status1E", Status(0x1E), {0x02}, {0x1E}, EFrame::BareStart},
                      TReplyCase{"Raw2020", Raw({0x20, 0x20}), ReadCardCommand, {0x20, 0x20}, EFrame::ReadCard},
                      TReplyCase{"Raw00", Raw({0x00}), CheckCardCommand, {0x00}, EFrame::CheckCard}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Reader, SilentSeesTheFrameButNeverAnswers) {
  TReply silent;
  silent.Silent = true;
  auto reader = StartReader(silent);
  THost host(reader->DevicePath());
  host.Write(ReadCardCommand);
  // Without this wait an empty read could just mean that the command had not arrived yet.
  ASSERT_TRUE(reader->WaitForFrames(1, Deadline));
  EXPECT_EQ(Hex(host.ReadAvailable(400ms)), "");
  EXPECT_EQ(Hex(reader->Sent()), "");
}

struct TSplitCase {
  const char* Name;
  TReply Reply;
  // The two parts as the host should see them. They are written out by hand and must match what
  // the case's Reply is built from.
  TBytes First, Rest;
};

void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.Name; }

class SplitTest : public ::testing::TestWithParam<TSplitCase> {};

TEST_P(SplitTest, RestFollowsTheFirstPartAfterTheGap) {
  const auto& c = GetParam();
  auto reader = StartReader(c.Reply);
  THost host(reader->DevicePath());
  host.Write(CheckCardCommand);
  EXPECT_EQ(Hex(host.ReadExactly(c.First.size(), Deadline)), Hex(c.First));
  // The clock starts when the host holds the first part, so the measured time may fall a little
  // short of the reader's own gap. Half is asked for: 100 ms for a gap of 200 ms.
  auto firstAt = std::chrono::steady_clock::now();
  EXPECT_EQ(Hex(host.ReadExactly(c.Rest.size(), Deadline)), Hex(c.Rest));
  // Only a lower bound, and a loose one: late scheduling can only stretch it.
  EXPECT_GE(std::chrono::steady_clock::now() - firstAt, c.Reply.Gap / 2);
  EXPECT_EQ(Hex(host.ReadAvailable(150ms)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(TSplitCase{"StatusThenData", Split(Status(0x21), {0x41, 0x42}, 200ms), {0x21}, {0x41, 0x42}},
                      TSplitCase{"DataThenStatus", Split(Raw({0x41, 0x42}), {0x1E}, 200ms), {0x41, 0x42}, {0x1E}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Reader, SetReplyAppliesFromTheNextFrame) {
  auto reader = StartReader();
  THost host(reader->DevicePath());
  host.Write(CheckCardCommand);
  // Reading the first answer before SetReply makes sure that frame was answered under the old
  // reply.
  EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "21");
  reader->SetReply(Status(0x1E));
  host.Write(CheckCardCommand);
  EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "1E");
  // A refused status must leave the reply in force untouched, hence the look at 1E afterwards.
  EXPECT_THROW(reader->SetReply(Status(0x22)), std::invalid_argument);
  EXPECT_EQ(reader->Reply().Status, 0x1E);
}

// ---- framing -------------------------------------------------------------

// The program keeps only counts: a reader soaked for days stays its size,
// and what waits on the counts still sees them move.
TEST(Reader, KeepingNothingStillCountsAndAnswers) {
  TReaderOptions o;
  o.KeepWhatItSaw = false;
  TCardReader reader(std::move(o));
  reader.Start();
  THost host(reader.DevicePath());
  for (int i = 0; i < 3; ++i) {
    host.Write(CheckCardCommand);
    EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "21");
  }
  // Three commands of three bytes make 9 received, and three one-byte answers make 3 sent. Waiting
  // for the counts avoids assuming that the reader has counted a byte by the time the host holds
  // it.
  EXPECT_TRUE(reader.WaitForReceived(9, Deadline));
  EXPECT_TRUE(reader.WaitForSent(3, Deadline));
  EXPECT_TRUE(reader.WaitForFrames(3, Deadline));
  EXPECT_EQ(reader.FrameCount(), 3u);
  EXPECT_TRUE(reader.Received().empty());
  EXPECT_TRUE(reader.Sent().empty());
  EXPECT_TRUE(reader.Frames().empty());
}

TEST(Reader, RecordsExactlyTheBytesSent) {
  auto reader = StartReader();
  THost host(reader->DevicePath());
  host.Write(CheckCardCommand);
  ASSERT_TRUE(reader->WaitForReceived(3, Deadline));
  EXPECT_EQ(Hex(reader->Received()), "02 2D 03");
  host.Write(ReadCardCommand);
  // The counts run on from the start: 3 bytes of the first command and 5 of the second make 8.
  ASSERT_TRUE(reader->WaitForReceived(8, Deadline));
  // Once both answers are out, both frames must have been recognised, so the lists below can be
  // compared without another wait.
  ASSERT_TRUE(reader->WaitForSent(2, Deadline));
  EXPECT_EQ(Hex(reader->Received()), "02 2D 03 02 34 00 1C 03");
  EXPECT_EQ(reader->Frames(), (std::vector<EFrame>{EFrame::CheckCard, EFrame::ReadCard}));
  EXPECT_EQ(Hex(reader->Sent()), "21 21");

  reader->ResetCounters();
  EXPECT_EQ(reader->FrameCount(), 0u);
  EXPECT_TRUE(reader->Received().empty());
}

struct TFramingCase {
  const char* Name;
  TBytes Input;
  // One 21 is expected for each entry, so an empty list also means that the host hears nothing.
  std::vector<EFrame> Frames;
};

void PrintTo(const TFramingCase& c, std::ostream* os) { *os << c.Name; }

class FramingTest : public ::testing::TestWithParam<TFramingCase> {};

TEST_P(FramingTest, AnswersCommandsOnlyAndResynchronises) {
  const auto& c = GetParam();
  auto reader = StartReader();
  THost host(reader->DevicePath());
  host.Write(c.Input);
  // Quiet long enough for a lone start byte's wait and the reply delay.
  EXPECT_EQ(Hex(host.ReadAvailable(250ms)), Hex(TBytes(c.Frames.size(), 0x21)));
  EXPECT_EQ(reader->Frames(), c.Frames);
  // Bytes that belong to no command are recorded as well, so the whole input must come back.
  EXPECT_EQ(Hex(reader->Received()), Hex(c.Input));

  host.Write(CheckCardCommand);  // whatever came before, the next command is seen
  EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "21");
}

// In BrokenCommandThenGood, 02 2D starts one command, 41 breaks it, and the next 02 begins the one
// that 34 00 1C 03 completes. In UnfinishedCommandThenSilence, 02 34 00 yields no frame, not even
// a bare start, and the command the test sends afterwards must still be recognised.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(
        TFramingCase{"NoiseBeforeCommand", {0x41, 0x42, 0x02, 0x2D, 0x03}, {EFrame::CheckCard}},
        TFramingCase{"BrokenCommandThenGood", {0x02, 0x2D, 0x41, 0x02, 0x34, 0x00, 0x1C, 0x03}, {EFrame::ReadCard}},
        TFramingCase{"WrongByteInsideReadCard", {0x02, 0x34, 0x00, 0x1D, 0x03}, {}},
        TFramingCase{"StartByteTwice", {0x02, 0x02, 0x2D, 0x03}, {EFrame::CheckCard}},
        TFramingCase{"TwoCommandsInOneWrite", Concat(CheckCardCommand, ReadCardCommand),
                     {EFrame::CheckCard, EFrame::ReadCard}},
        TFramingCase{"UnfinishedCommandThenSilence", {0x02, 0x34, 0x00}, {}},
        TFramingCase{"TrailerAlone", {0x03}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- the device side and its users ---------------------------------------

double ProcessCpuMs() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // This is CPU time of the whole process, all threads together, so work on a thread of the
  // reader's counts too. For example, 1 s and 250,000,000 ns give 1250 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

TEST(Reader, KeepsAnsweringAcrossHostsAndIdlesWithoutOne) {
  auto reader = StartReader();
  {
    // The inner block closes this host at its end, which leaves the device side without a user for
    // the measurement.
    THost first(reader->DevicePath());
    first.Write(CheckCardCommand);
    EXPECT_EQ(Hex(first.ReadExactly(1, Deadline)), "21");
  }
  // With nobody on the device side a reader that polls a hang-up spins.
  double before = ProcessCpuMs();
  ::usleep(300'000);
  // A loop spinning through the 300 ms sleep would use close to 300 ms of CPU; the limit of 100
  // leaves room for ordinary wake-ups.
  EXPECT_LT(ProcessCpuMs() - before, 100.0) << "the reader burns CPU without a host";

  THost second(reader->DevicePath());
  second.Write(ReadCardCommand);
  EXPECT_EQ(Hex(second.ReadExactly(1, Deadline)), "21");
  EXPECT_EQ(reader->FrameCount(), 2u);
}

TEST(Reader, LeavesLockAndExclusiveUseToTheHost) {
  auto reader = StartReader();
  THost host(reader->DevicePath());
  // With LOCK_NB the call fails at once, instead of hanging the test, if another open of the
  // device holds a lock.
  EXPECT_EQ(::flock(host.Fd(), LOCK_EX | LOCK_NB), 0) << "someone else holds the lock";
  // Starts at a value the flag never has, so the check for 0 passes only if the ioctl wrote it.
  int exclusive = -1;
  ASSERT_EQ(::ioctl(host.Fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  // The flag blocks later opens only, so the reader, which already has its side open, must go on
  // answering.
  ASSERT_EQ(::ioctl(host.Fd(), TIOCEXCL), 0);
  host.Write(CheckCardCommand);
  EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "21");
}

// Lines the reader logs, for waiting on what it did.
class TLog {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard lk(Lock);
      Lines.push_back(line);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    Changed.notify_all();
  }
  bool WaitFor(const std::string& part, std::chrono::milliseconds deadline) {
    std::unique_lock lk(Lock);
    // The condition is tested before sleeping, so a line logged before the call counts as well.
    // The result is false if the deadline passes without a match.
    return Changed.wait_for(lk, deadline, [&] { return Count(part) > 0; });
  }
  // The caller must hold Lock. It cannot be taken here, because WaitFor calls this with it held
  // and std::mutex is not recursive.
  std::size_t Count(const std::string& part) const {
    return std::count_if(Lines.begin(), Lines.end(), [&](const auto& l) { return l.find(part) != l.npos; });
  }
  std::size_t CountNow(const std::string& part) {
    std::lock_guard lk(Lock);
    return Count(part);
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Lines;
};

TEST(Reader, ExclusiveUseEndsWithItsLastHost) {
  // Declared before the reader so that it is destroyed after it: the log callback keeps a
  // reference to this object.
  TLog log;
  TReaderOptions o;
  o.Log = [&](const std::string& line) { log.Add(line); };
  TCardReader reader(std::move(o));
  reader.Start();
  const std::string released = "exclusive use released";

  THost owner(reader.DevicePath());
  // Both hosts open before the flag is set, since afterwards an ordinary process would be refused
  // with EBUSY.
  THost other(reader.DevicePath());
  ASSERT_EQ(::ioctl(owner.Fd(), TIOCEXCL), 0);
  other.Close();
  // The close is queued before this command, so the reader has seen it by
  // the time it answers.
  owner.Write(CheckCardCommand);
  EXPECT_EQ(Hex(owner.ReadExactly(1, Deadline)), "21");
  int exclusive = -1;
  ASSERT_EQ(::ioctl(owner.Fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1) << "released while its owner still has it open";
  EXPECT_EQ(log.CountNow(released), 0u);

  owner.Close();  // like a serial port, the next host starts free
  // The next host must not open earlier, as the flag might still be set and the open refused.
  ASSERT_TRUE(log.WaitFor(released, Deadline));
  THost next(reader.DevicePath());
  ASSERT_EQ(::ioctl(next.Fd(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

// ---- the link -------------------------------------------------------------

class LinkTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no link is made without a directory
  // to hold it.
  void SetUp() override { ASSERT_FALSE(Temp.Path.empty()); }

  // Not started on purpose: the link is the constructor's work, and the tests look at it, or at
  // the exception, before any Start.
  std::unique_ptr<TCardReader> Make() {
    TReaderOptions o;
    o.Link = Link;
    return std::make_unique<TCardReader>(std::move(o));
  }

  // Must stay the first member, because Dir and Link are initialised from it in order of
  // declaration.
  testsupport::TTempDir Temp;
  const std::filesystem::path& Dir = Temp.Path;
  std::string Link = Temp / "reader";
};

TEST_F(LinkTest, PointsAtTheDeviceSideUntilTheEnd) {
  {
    auto reader = Make();
    EXPECT_EQ(std::filesystem::read_symlink(Link).string(), reader->DevicePath());
    reader->Start();
    THost host(Link);
    host.Write(CheckCardCommand);
    EXPECT_EQ(Hex(host.ReadExactly(1, Deadline)), "21");
  }
  EXPECT_FALSE(std::filesystem::is_symlink(Link));
}

TEST_F(LinkTest, ReplacesAnOldLink) {
  // The old target does not exist, so the link is dangling; a check that follows links would take
  // the path for free.
  std::filesystem::create_symlink("/nonexistent/old", Link);
  auto reader = Make();
  EXPECT_EQ(std::filesystem::read_symlink(Link).string(), reader->DevicePath());
}

TEST_F(LinkTest, RefusesToReplaceAnythingElse) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the reader tries the path.
  std::ofstream(Link) << "keep me";
  EXPECT_THROW(Make(), std::invalid_argument);
  std::ifstream in(Link);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  // The kept file must be the only entry in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir), {}), 1) << "a temporary was left";
}

TEST_F(LinkTest, LeavesALinkSomeoneElseTookOver) {
  {
    auto reader = Make();
    // Swapped while the reader is alive, so on its way out it has to leave alone a link that no
    // longer points at its own device.
    std::filesystem::remove(Link);
    std::filesystem::create_symlink("/dev/null", Link);
  }
  EXPECT_EQ(std::filesystem::read_symlink(Link).string(), "/dev/null");
}

// ---- hex -----------------------------------------------------------------

TEST(Hex, ParsesWhatPeopleType) {
  struct TCase {
    const char* Text;
    // No value means the text must be refused. Blank text is refused too, not read as zero bytes;
    // a lone digit is a byte, "a" giving 0A, but three digits such as "123" are not split up.
    std::optional<TBytes> Bytes;
  } cases[] = {
      {"20 20", TBytes{0x20, 0x20}},
      {"00", TBytes{0x00}},
      {"0x1f,0X1E", TBytes{0x1F, 0x1E}},
      {"  2d\t03 ", TBytes{0x2D, 0x03}},
      {"a", TBytes{0x0A}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"zz", std::nullopt},
      {"123", std::nullopt},
      {"0x", std::nullopt},
      {"20 2g", std::nullopt},
      {"21|41", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one check, so the trace is what tells which text failed.
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(cardsim::ParseHex(c.Text), c.Bytes);
  }
  // Output is upper case with two digits a byte, so 0F keeps its leading zero.
  EXPECT_EQ(cardsim::ToHex(TBytes{0x02, 0xAB, 0x0F}), "02 AB 0F");
}

}  // namespace
