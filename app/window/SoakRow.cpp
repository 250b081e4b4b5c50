/*
 * Sends one card command again and again to a chosen device and shows the progress as two charts
 * and a line of counters. Start asks Target for the device and line, checks the boxes, builds a
 * plan and hands it to a new TSoakRun, whose callbacks drive the rest: a round leads to Changed
 * and a throttled Redraw, the end leads to Finished. The run object is kept after it ends, because
 * charts, counters and saved pictures are drawn from it until the next start replaces it.
 */
#include "window/SoakRow.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>

#include <iterator>

#include "commands/SoakOptions.h"
#include "plot/SavePlot.h"
#include "ports/DeviceText.h"
#include "run/CardCommands.h"
#include "soak/SoakRun.h"

namespace {

// The chart follows the rounds at most this often.
constexpr int RedrawMs = 250;
// The refusal text in Start spells this limit out as digits, so the two have to change together.
constexpr std::uint64_t MostRounds = 1'000'000'000;
// One hour, which is also how Start words it when it refuses.
constexpr int MostIntervalMs = 3'600'000;

// The view takes ownership of the chart, so the row's Times and Histogram pointers are never
// deleted by hand.
QChartView* ChartView(QWidget* Parent, QChart* Chart, const QString& Name) {
  Chart->setAnimationOptions(QChart::NoAnimation);
  Chart->legend()->setVisible(false);  // one reader: the axes say it all
  auto* view = new QChartView(Chart, Parent);
  view->setObjectName(Name);
  view->setRenderHint(QPainter::Antialiasing);
  view->setMinimumSize(300, 220);
  view->setFocusPolicy(Qt::NoFocus);  // only to look at
  return view;
}

// Small views: small type, so the axes keep their room.
void Compact(QChart& Chart) {
  QFont small = Chart.font();
  small.setPointSize(8);
  Chart.setTitleFont(small);
  for (QAbstractAxis* axis : Chart.axes()) {
    axis->setTitleFont(small);
    axis->setLabelsFont(small);
  }
}

// No rounds yet gives "-" instead of a division by zero; 118 of 120 gives "98.3 %".
QString Percent(std::uint64_t Part, std::uint64_t Whole) {
  return Whole ? QString::number(100.0 * static_cast<double>(Part) / static_cast<double>(Whole), 'f', 1) + " %"
               : QString("-");
}

}  // namespace

TSoakRow::TSoakRow(QWidget* Parent) : QWidget(Parent) {
  CommandBox = new QComboBox(this);
  CommandBox->setObjectName("SoakCommandBox");
  // Order matters here and in EndBox: the code reads both boxes by index, 0 being "check card" and
  // "rounds".
  CommandBox->addItems({"check card", "read card"});
  EndBox = new QComboBox(this);
  EndBox->setObjectName("SoakEndBox");
  EndBox->addItems({"rounds", "for"});
  AmountEdit = new QLineEdit("100", this);
  AmountEdit->setObjectName("SoakAmountEdit");
  AmountEdit->setMaxLength(16);
  AmountEdit->setMaximumWidth(90);
  AmountEdit->setToolTip("a number of rounds, or a time: 90s, 15m, 2h");
  IntervalEdit = new QLineEdit(this);
  IntervalEdit->setObjectName("SoakIntervalEdit");
  IntervalEdit->setPlaceholderText("at once");
  IntervalEdit->setMaxLength(7);
  IntervalEdit->setMaximumWidth(70);
  // Seven digits reach at most 9999999, which fits an int, so toInt in Start cannot overflow; the
  // one-hour limit is checked only there.
  IntervalEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,7}"), IntervalEdit));
  IntervalEdit->setToolTip("ms from the start of one round to the start of the next");
  StartButton = new QPushButton("start", this);
  StartButton->setObjectName("SoakStartButton");
  SaveButton = new QPushButton("save picture…", this);
  SaveButton->setObjectName("SoakSaveButton");
  SaveButton->setEnabled(false);
  Counters = new QLabel(this);
  Counters->setObjectName("SoakCounters");
  Counters->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Soak", this));
  row->addWidget(CommandBox);
  row->addWidget(EndBox);
  row->addWidget(AmountEdit);
  row->addWidget(new QLabel("every", this));
  row->addWidget(IntervalEdit);
  row->addWidget(new QLabel("ms", this));
  row->addWidget(StartButton);
  row->addWidget(SaveButton);
  row->addStretch(1);

  Times = new QChart;
  Histogram = new QChart;
  TimesView = ChartView(this, Times, "SoakTimesView");
  HistogramView = ChartView(this, Histogram, "SoakHistogramView");
  auto* charts = new QHBoxLayout;
  charts->addWidget(TimesView, 3);
  charts->addWidget(HistogramView, 2);
  // Until the first soak the window is as it was.
  TimesView->hide();
  HistogramView->hide();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addLayout(row);
  column->addWidget(Counters);
  column->addLayout(charts);

  Pending = new QTimer(this);
  Pending->setSingleShot(true);
  connect(Pending, &QTimer::timeout, this, [this] { Redraw(); });
  connect(StartButton, &QPushButton::clicked, this, [this] { Running() ? Stop() : Start(); });
  // A count makes no sense as a time or the reverse, so switching replaces whatever was typed with
  // a default of the right kind. Connected after the items were added, so filling the box does not
  // trigger it.
  connect(EndBox, &QComboBox::currentIndexChanged, this,
          [this](int index) { AmountEdit->setText(index == 0 ? "100" : "15m"); });
  connect(SaveButton, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, "save picture…", "soak.svg", "Pictures (*.svg *.png)");
    // The dialog returns an empty path when cancelled, and then nothing is written or noted.
    if (path.isEmpty()) return;
    if (const QString why = SavePicture(path); !why.isEmpty() && OnNote) OnNote(why);
  });
}

// The run is destroyed with the members, after this body. Its callbacks capture this row, so they
// are cleared first and an ending run cannot reach into a row being torn down.
TSoakRow::~TSoakRow() {
  if (Soak) {
    Soak->OnFinished = nullptr;
    Soak->OnRound = nullptr;
  }
}

// A finished run still exists, so the pointer alone does not tell whether one is in progress.
bool TSoakRow::Running() const { return Soak && !Soak->Finished(); }

void TSoakRow::Start() {
  auto say = [this](const QString& why) {
    if (OnNote) OnNote("soak not started: " + why);
  };
  // Without a Target the reason is filled in here, so both cases are refused by the same check.
  // Each refusal returns before the old run is touched, leaving its charts and counters in place.
  TSoakTarget target = Target ? Target() : TSoakTarget{{}, {}, "no device chosen"};
  if (!target.Why.isEmpty()) return say(target.Why);
  TSoakPlan plan;
  if (CommandBox->currentIndex() == 0)
    plan.Bytes.assign(std::begin(CheckCardCommand), std::end(CheckCardCommand));
  else
    plan.Bytes.assign(std::begin(ReadCardCommand), std::end(ReadCardCommand));
  plan.Line = target.Line;
  const std::string amount = AmountEdit->text().trimmed().toStdString();
  // Exactly one limit goes into the plan: Rounds or ForMs.
  if (EndBox->currentIndex() == 0) {
    bool ok = false;
    const qulonglong rounds = AmountEdit->text().trimmed().toULongLong(&ok);
    if (!ok || rounds == 0 || rounds > MostRounds)
      return say("\"" + AmountEdit->text() + "\" is not a number of rounds (1 to 1000000000)");
    plan.Rounds = rounds;
  } else {
    const std::optional<std::int64_t> ms = ParseDuration(amount);
    if (!ms) return say("\"" + AmountEdit->text() + "\" is not a time (90s, 15m, 2h; at most 7 days)");
    plan.ForMs = *ms;
  }
  // Empty text means 0, the next round at once.
  const int interval = IntervalEdit->text().isEmpty() ? 0 : IntervalEdit->text().toInt();
  if (interval > MostIntervalMs) return say("an interval of at most an hour");
  plan.IntervalMs = interval;

  // The old run is silenced before it is replaced, so its end cannot be taken for the end of the
  // new one.
  if (Soak) {
    Soak->OnFinished = nullptr;
    Soak->OnRound = nullptr;
  }
  // The list holds a single device, which is why Reader(0) is used throughout.
  Soak = std::make_unique<TSoakRun>(std::vector<std::string>{target.Device}, plan);
  Soak->OnRound = [this](std::size_t, const TRoundResult&) { Changed(); };
  Soak->OnLineLost = [this](std::size_t) {
    if (OnNote) OnNote("soak: the line was lost; opening it again");
  };
  Soak->OnFinished = [this] { Finished(); };
  StartButton->setText("stop");
  // Locked while running, so the boxes keep showing what the run was started with; Finished
  // unlocks them.
  for (QWidget* w : {static_cast<QWidget*>(CommandBox), static_cast<QWidget*>(EndBox),
                     static_cast<QWidget*>(AmountEdit), static_cast<QWidget*>(IntervalEdit)})
    w->setEnabled(false);
  SaveButton->setEnabled(false);
  TimesView->show();
  HistogramView->show();
  LastDrawMs = -1;
  if (OnNote) OnNote("soak: running on " + QString::fromStdString(ports::DeviceText(Soak->Reader(0).Label())));
  // Comes after the callbacks and widget changes: if the run ends within this call, Finished has
  // the last word on the buttons.
  Soak->Start();
  Redraw();
}

void TSoakRow::Stop() {
  if (Soak) Soak->Stop();  // ends now; OnFinished follows at once
}

void TSoakRow::Finished() {
  // Drops a waiting redraw, since the one below already draws the final state.
  Pending->stop();
  StartButton->setText("start");
  for (QWidget* w : {static_cast<QWidget*>(CommandBox), static_cast<QWidget*>(EndBox),
                     static_cast<QWidget*>(AmountEdit), static_cast<QWidget*>(IntervalEdit)})
    w->setEnabled(true);
  SaveButton->setEnabled(true);
  Redraw();
  if (!OnNote) return;
  const TReaderSoak& reader = Soak->Reader(0);
  // When the device could not be opened, the reason is more use than counters, so it takes their
  // place.
  if (const auto& failure = reader.OpenFailure())
    OnNote("soak: " + QString::fromStdString(failure->Message) + ": " + QString::fromStdString(failure->Reason));
  else
    OnNote("soak: " + CountersText());
}

// Every round asks for a redraw; they come at most every RedrawMs.
void TSoakRow::Changed() {
  // The redraw already waiting reads the run's totals when it fires, so it covers this round too.
  if (Pending->isActive()) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Before a run's first draw the gap counts as full. A round 100 ms after the last draw starts
  // the timer with 250 - 100 = 150 ms.
  const qint64 since = LastDrawMs < 0 ? RedrawMs : now - LastDrawMs;
  if (since >= RedrawMs)
    Redraw();
  else
    Pending->start(static_cast<int>(RedrawMs - since));
}

void TSoakRow::Redraw() {
  if (!Soak) return;
  LastDrawMs = QDateTime::currentMSecsSinceEpoch();
  const TReaderSoak& reader = Soak->Reader(0);
  // The entries point into the run's own data, so this list must not outlive Soak.
  const std::vector<TChartReader> readers{
      {QString::fromStdString(ports::DeviceText(reader.Label())), &reader.Series(), &reader.Summary().RoundTimes()}};
  DrawRoundTimes(*Times, readers);
  DrawHistogram(*Histogram, readers);
  // Fonts are set after drawing because Compact reaches only the axes the chart has at that
  // moment.
  Compact(*Times);
  Compact(*Histogram);
  Counters->setText(CountersText());
}

// "rounds 120 of 500 · passed 118 (98.3 %) · failed 2: no reply 2 · p50 260.3 ms · p99 270.1 ms"
QString TSoakRow::CountersText() const {
  // Needs a run: Redraw and SavePicture check for one first, and Finished is called by one.
  const TSoakSummary& s = Soak->Reader(0).Summary();
  QString text = "rounds " + QString::number(s.Rounds());
  // Absent for a timed run, whose plan has no round count.
  if (Soak->Plan().Rounds) text += " of " + QString::number(*Soak->Plan().Rounds);
  text += " · passed " + QString::number(s.Passed()) + " (" + Percent(s.Passed(), s.Rounds()) + ")";
  if (s.Failures()) {
    QStringList kinds;
    for (ERoundVerdict v : AllVerdicts)
      if (v != ERoundVerdict::Pass && s.Count(v)) kinds << QString("%1 %2").arg(VerdictName(v)).arg(s.Count(v));
    text += " · failed " + QString::number(s.Failures()) + ": " + kinds.join(", ");
  }
  // Percentiles are left out until at least one time has been recorded.
  if (s.RoundTimes().Count())
    text += QString(" · p50 %1 ms · p99 %2 ms")
                .arg(s.RoundTimes().Percentile(0.50), 0, 'f', 1)
                .arg(s.RoundTimes().Percentile(0.99), 0, 'f', 1);
  if (s.Reopens()) text += " · re-opened " + QString::number(s.Reopens());
  return text;
}

// Success is noted here and returns empty, so the caller has only a failure to report.
QString TSoakRow::SavePicture(const QString& Path) {
  if (!Soak) return "no soak to draw yet";
  const TReaderSoak& reader = Soak->Reader(0);
  const QString name = QString::fromStdString(ports::DeviceText(reader.Label()));
  const std::vector<TChartReader> readers{{name, &reader.Series(), &reader.Summary().RoundTimes()}};
  const std::optional<std::string> why = SavePlot(QFile::encodeName(Path).toStdString(), name + ": " + CountersText(), readers);
  if (why) return QString::fromStdString(*why);
  if (OnNote) OnNote("soak: the picture is in " + Path);
  return {};
}
