// --plot through the program: a soak's picture as SVG or PNG by its name,
// drawn without a display; a name it cannot take refused before any
// round, a file it cannot write said so with exit 4.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QXmlStreamReader>

#include <unistd.h>

#include <filesystem>

#include "Probe.h"
#include "TempDir.h"
#include "ThreadChecker.h"

namespace {

using namespace headlesstest;

TEST(PlotCommand, ASoaksPictureIsDrawnAsSvgOrPngWithoutADisplay) {
  TReader a({"--delay-ms", "5"}), b({"--drop-every", "2", "--delay-ms", "5"});
  testsupport::TTempDir temp;
  const std::string svg = temp / "soak.svg", png = temp / "soak.png";
  // No display: the picture needs none.
  const std::vector<testsupport::TEnvChange> noDisplay{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                                      {"QT_QPA_PLATFORM", std::nullopt}};
  const TRun run = RunProbe({"check", "--device", a.Device, "--device", b.Device, "--repeat", "4", "--timeout", "300",
                             "--plot", svg},
                            noDisplay);
  EXPECT_TRUE(run.ExitedWith(1)) << run.Show();  // b drops every second reply
  QFile file(QString::fromStdString(svg));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << run.Show();
  const QByteArray text = file.readAll();
  QXmlStreamReader xml(text);
  while (!xml.atEnd()) xml.readNext();
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  for (const std::string& shown : {a.Device, b.Device, std::string("no reply (2)"), std::string("8 rounds, 6 passed")})
    EXPECT_TRUE(text.contains(QByteArray::fromStdString(shown))) << shown;

  if (UnderThreadChecker) return;  // Qt's raster fills use threads the thread checker cannot follow
  const TRun again = RunProbe({"check", "--device", a.Device, "--repeat", "2", "--plot", png}, noDisplay);
  EXPECT_TRUE(again.ExitedWith(0)) << again.Show();
  QImage image;
  EXPECT_TRUE(image.load(QString::fromStdString(png), "PNG")) << again.Show();
}

TEST(PlotCommand, ANameItCannotTakeIsAUsageErrorAndAFileItCannotWriteEndsWithFour) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  } cases[] = {
      {{"check", "--repeat", "2", "--plot", "soak.pdf"}, "--plot soak.pdf: the name must end in .svg or .png"},
      {{"check", "--repeat", "2", "--plot", ""}, "--plot needs a file name"},
      {{"check", "--plot", "soak.svg"}, "--plot goes with a repeated run"},
      {{"--plot", "soak.svg"}, "--plot needs a command"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    const TRun run = RunProbe(c.Args);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Show();
  }
  TReader reader;
  testsupport::TTempDir temp;
  const std::string nowhere = temp / "gone/soak.svg";
  const TRun run = RunProbe({"check", "--device", reader.Device, "--repeat", "1", "--plot", nowhere});
  EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
  EXPECT_NE(run.Err.find("the picture could not be drawn: cannot write the picture " + nowhere + ": open: "),
            std::string::npos)
      << run.Show();

  // A name is bytes: the picture lands under exactly these, and nothing
  // else is left in the folder.
  const std::string latin = temp / "caf\xe9.svg";
  const TRun bytes = RunProbe({"check", "--device", reader.Device, "--repeat", "1", "--plot", latin});
  EXPECT_TRUE(bytes.ExitedWith(0)) << bytes.Show();
  EXPECT_EQ(::access(latin.c_str(), R_OK), 0) << bytes.Show();
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp.Path)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
