// A soak's picture drawn offscreen: SVG and PNG by name, a day's soak of
// eight readers that fail in every way still under 1 MB, the marks and
// figures a reader looks for, and a file that cannot be written said so.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QXmlStreamReader>

#include <memory>
#include <random>
#include <set>

#include "TempDir.h"
#include "ThreadChecker.h"
#include "plot/SavePlot.h"
#include "soak/Summary.h"

namespace {

struct TMadeUpReader {
  TReducedSeries Series;
  TSoakSummary Summary;
};

// A day of rounds, one every DayMs / Rounds, mostly passes at 250-260 ms,
// with every kind of failure spread over the whole day: every column of
// the reduced series holds rounds and marks, as a real day's soak of a bad
// reader would. The series and histogram are bounded by design, so fewer
// rounds than a day holds fill them as fully as 3 million would.
std::vector<std::unique_ptr<TMadeUpReader>> MadeUpDay(std::size_t Readers, std::uint64_t Rounds) {
  constexpr double DayMs = 24 * 3'600'000.0;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0, 10);
  std::vector<std::unique_ptr<TMadeUpReader>> made;
  for (std::size_t r = 0; r < Readers; ++r) {
    auto reader = std::make_unique<TMadeUpReader>();
    for (std::uint64_t i = 0; i < Rounds; ++i) {
      TRoundResult round;
      round.Round = i + 1;
      round.TMs = DayMs * static_cast<double>(i) / static_cast<double>(Rounds);
      round.Verdict = AllVerdicts[i % 13 < VerdictCount ? i % 13 % VerdictCount : 0];
      if (round.Verdict != ERoundVerdict::NoReply && round.Verdict != ERoundVerdict::LostLine)
        round.RttMs = 250 + jitter(random) + static_cast<double>(r);
      reader->Series.Add(round.TMs, round.RttMs, round.Verdict);
      reader->Summary.Add(round);
    }
    made.push_back(std::move(reader));
  }
  return made;
}

std::vector<TChartReader> Charted(const std::vector<std::unique_ptr<TMadeUpReader>>& Made) {
  std::vector<TChartReader> readers;
  for (std::size_t i = 0; i < Made.size(); ++i)
    readers.push_back({QString("/dev/serial/by-id/usb-reader-%1").arg(i), &Made[i]->Series,
                       &Made[i]->Summary.RoundTimes()});
  return readers;
}

TEST(PlotTest, ADaysSoakOfEightFailingReadersIsAValidSvgUnderOneMegabyte) {
  const auto made = MadeUpDay(8, 200'000);
  // The day fills the series: more than half its columns, each with marks.
  ASSERT_GT(made[0]->Series.Columns().size(), made[0]->Series.Capacity() / 2);
  testsupport::TTempDir dir;
  const std::string path = dir / "day.svg";
  ASSERT_EQ(SavePlot(path, "8 readers, a day", Charted(made)), std::nullopt);
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray svg = file.readAll();
  EXPECT_LT(svg.size(), 1'000'000) << "bytes";
  // PLOT_KEEP=/tmp/day keeps the picture as /tmp/day.png, to look at.
  if (const char* keep = std::getenv("PLOT_KEEP"); keep && !UnderThreadChecker) SavePlot(std::string(keep) + ".png", "8 readers, a day", Charted(made));
  QXmlStreamReader xml(svg);
  while (!xml.atEnd()) xml.readNext();
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  for (const char* text : {"usb-reader-0", "usb-reader-7", "no reply", "wrong status", "no status", "line error",
                           "lost line", "p50 (all readers)", "p99 (all readers)", "time since the start (h)",
                           "round time (ms)"})
    EXPECT_TRUE(svg.contains(text)) << text;
}

TEST(PlotTest, APngIsAPictureOfTheCharts) {
  if (UnderThreadChecker) GTEST_SKIP() << "Qt's raster fills use threads the thread checker cannot follow";
  const auto made = MadeUpDay(1, 2'000);
  testsupport::TTempDir dir;
  const std::string path = dir / "one.PNG";
  ASSERT_EQ(SavePlot(path, "one reader", Charted(made)), std::nullopt);
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(path), "PNG"));
  EXPECT_EQ(image.width(), 1200);
  EXPECT_GT(image.height(), 600);
  // Not a blank page: the charts drew lines of more than one colour.
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 10u);
}

TEST(PlotTest, OnlySvgAndPngNamesAndAFileThatCannotBeWrittenIsSaidSo) {
  struct TCase {
    std::string Name;
    bool Fine;
  };
  for (const TCase& c : {TCase{"soak.svg", true}, TCase{"soak.PNG", true}, TCase{"a.b.png", true},
                         TCase{"soak.pdf", false}, TCase{"soak", false}, TCase{"", false}})
    EXPECT_EQ(PlotNameProblem(c.Name).has_value(), !c.Fine) << c.Name;
  EXPECT_NE(PlotNameProblem("soak.pdf")->find("soak.pdf"), std::string::npos);

  const auto made = MadeUpDay(1, 10);
  testsupport::TTempDir dir;
  const std::string missing = dir / "no/such/folder/soak.svg";
  const auto problem = SavePlot(missing, "t", Charted(made));
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find(missing), std::string::npos) << *problem;
}

TEST(PlotTest, NoRoundsAtAllStillMakesAPicture) {
  TReducedSeries series;
  TTimeHistogram times;
  testsupport::TTempDir dir;
  EXPECT_EQ(SavePlot(dir / "empty.svg", "nothing", {{"reader", &series, &times}}), std::nullopt);
}

}  // namespace
