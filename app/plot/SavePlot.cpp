/*
 * Draws two charts into one scene, renders that to SVG or PNG bytes in memory, and only then
 * touches the disk. SavePlot runs these steps in order and returns the first problem as text.
 * CommandPictures wraps the same path for callers without a display: its MakeApplication has to
 * run before its Save, because drawing needs the application object.
 */
#include "plot/SavePlot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <QApplication>
#include <QBuffer>
#include <QFont>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgGenerator>
#include <QtCharts/QChart>

#include "ports/DeviceText.h"

namespace {

enum class EFormat { Svg, Png };

std::optional<EFormat> FormatOf(const std::string& Path) {
  // Only the comparison is in lower case, so run.SVG counts as SVG while the path itself keeps its
  // bytes.
  const QString name = QString::fromStdString(Path).toLower();
  if (name.endsWith(".svg")) return EFormat::Svg;
  if (name.endsWith(".png")) return EFormat::Png;
  return std::nullopt;
}

constexpr int Width = 1200, TitleHeight = 44, TimesHeight = 480, HistogramHeight = 380;
// 44 + 480 + 380 = 904, so the title and both charts fill the scene without a gap.
constexpr int Height = TitleHeight + TimesHeight + HistogramHeight;

// The scene the picture is drawn from; it owns the charts.
void Compose(QGraphicsScene& Scene, const QString& Title, const std::vector<TChartReader>& Readers) {
  Scene.setSceneRect(0, 0, Width, Height);
  Scene.setBackgroundBrush(Qt::white);
  auto* title = Scene.addSimpleText(Title, QFont("DejaVu Sans", 14, QFont::Bold));
  title->setPos(16, 10);
  auto* times = new QChart;
  DrawRoundTimes(*times, Readers);
  times->setGeometry(0, TitleHeight, Width, TimesHeight);
  auto* histogram = new QChart;
  DrawHistogram(*histogram, Readers);
  histogram->setGeometry(0, TitleHeight + TimesHeight, Width, HistogramHeight);
  // The scene is rendered once, straight away, so an animated chart would be caught before it
  // reached its final shape.
  for (QChart* chart : {times, histogram}) {
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    Scene.addItem(chart);
  }
}

// Qt's generator writes a group for every change of state, most of them
// empty: without them a day's picture is a third of the size.
QByteArray WithoutEmptyGroups(const QByteArray& Svg) {
  // One pass only: a group whose sole content was an empty group stays, since the text is not
  // searched again.
  static const QRegularExpression empty(R"(<g [^>]*>\s*</g>\s*)");
  return QString::fromUtf8(Svg).remove(empty).toUtf8();
}

// The name is bytes, as the command line gave them: written by the system
// calls themselves, to a file beside it that takes its place whole.
std::optional<std::string> Write(const std::string& Path, const QByteArray& Bytes) {
  static std::atomic<unsigned> serial{0};
  // The process id and the serial keep two writers apart, and O_EXCL refuses a name already there.
  // Being beside the target keeps the rename within one directory.
  const std::string temp = Path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  // Reads errno when called, so whoever cleans up first must put the failed step's errno back.
  auto failed = [&](const char* step) {
    return "cannot write the picture " + ports::DeviceText(Path) + ": " + step + ": " + std::strerror(errno);
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failed("open");
  const char* at = Bytes.constData();
  for (qsizetype left = Bytes.size(); left > 0;) {
    const ssize_t n = ::write(fd, at, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      // A write that returns 0 sets no errno; a full disk is reported for it.
      errno = n < 0 ? error : ENOSPC;
      return failed("write");
    }
    at += n;
    left -= n;
  }
  // Closing can still report a failed write, so the old picture is replaced only after it
  // succeeds. A failure of either call is named "rename".
  if (::close(fd) != 0 || ::rename(temp.c_str(), Path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return failed("rename");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SavePlot(const std::string& Path, const QString& Title,
                                    const std::vector<TChartReader>& Readers) {
  if (auto problem = PlotNameProblem(Path)) return problem;
  // The cast also gives null when there is no application at all, so both cases end here.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return std::string("cannot draw the picture: no application object that can draw");
  QGraphicsScene scene;
  Compose(scene, Title, Readers);
  QByteArray bytes;
  // FormatOf must have a value here, so PlotNameProblem has to refuse every other ending.
  if (*FormatOf(Path) == EFormat::Svg) {
    QBuffer buffer(&bytes);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(QSize(Width, Height));
    svg.setViewBox(QRect(0, 0, Width, Height));
    svg.setTitle(Title);
    svg.setDescription("made by cardprobe");
    QPainter painter(&svg);
    scene.render(&painter, QRectF(0, 0, Width, Height), scene.sceneRect());
    // The generator writes its document out when the painter ends; before that bytes is not
    // complete.
    painter.end();
    bytes = WithoutEmptyGroups(bytes);
  } else {
    QImage image(Width, Height, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      // The inner block ends the painter before the image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      scene.render(&painter, QRectF(0, 0, Width, Height), scene.sceneRect());
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return "cannot make the picture " + ports::DeviceText(Path) + " (PNG)";
  }
  return Write(Path, bytes);
}

namespace {
// Writable arrays, because argv takes char* and not string literals.
char PlatformOption[] = "-platform", Offscreen[] = "offscreen";
}  // namespace

TPictureMaker CommandPictures() {
  TPictureMaker maker;
  // The commands run without a display: the drawing needs none either.
  // The platform goes in as an argument, not by setenv, which would race
  // with any thread reading the environment.
  maker.MakeApplication = [](int& Argc, char** Argv) -> QCoreApplication* {
    // QApplication keeps references to the count and the argument array, so both must outlive this
    // call.
    static std::vector<char*> args;
    static int count = 0;
    args.assign(Argv, Argv + Argc);
    args.insert(args.end(), {PlatformOption, Offscreen, nullptr});
    // The closing null is not counted: three arguments make six entries and a count of 5.
    count = static_cast<int>(args.size()) - 1;
    return new QApplication(count, args.data());
  };
  maker.Save = [](const std::string& Path, const std::string& Title, const std::vector<TPictureReader>& Readers) {
    std::vector<TChartReader> charted;
    for (const TPictureReader& r : Readers) charted.push_back({QString::fromStdString(r.Name), r.Series, r.Times});
    return SavePlot(Path, QString::fromStdString(Title), charted);
  };
  return maker;
}
