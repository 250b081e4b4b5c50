// The soak row below the form: rounds on the device and line chosen above
// it, counted as the virtual reader's faults make them, the live charts
// and counters, a stop that ends it at once, no box per round, the picture
// saved, and refusals said in the status line.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QtCharts/QChartView>

#include "Await.h"
#include "CardReader.h"
#include "TempDir.h"
#include "WindowFixture.h"
#include "soak/SoakRun.h"

namespace {

using apptest::TBoxCatcher;
using testsupport::Await;
using WindowSoak = apptest::TWindowTest;

std::unique_ptr<cardsim::TCardReader> Reader(cardsim::TFaults Faults = {}) {
  cardsim::TReaderOptions options;
  options.Reply.Delay = std::chrono::milliseconds(5);
  options.Faults = Faults;
  auto reader = std::make_unique<cardsim::TCardReader>(options);
  reader->Start();
  return reader;
}

TEST_F(WindowSoak, RoundsRunOnTheChosenDeviceCountedAsTheReaderFailsWithNoBoxPerRound) {
  cardsim::TFaults faults;
  faults.DropEvery = 3;
  auto reader = Reader(faults);
  auto w = Make();
  TBoxCatcher boxes;
  w->DeviceBox->setEditText(QString::fromStdString(reader->DevicePath()));
  TSoakRow& soak = *w->Soak;
  EXPECT_FALSE(soak.TimesView->isVisibleTo(w.get()));  // nothing of it until a soak
  soak.AmountEdit->setText("6");
  soak.StartButton->click();
  ASSERT_TRUE(soak.Running()) << w->Status->FullText().toStdString();
  EXPECT_EQ(soak.StartButton->text(), "stop");
  EXPECT_TRUE(soak.TimesView->isVisibleTo(w.get()));
  ASSERT_TRUE(Await([&] { return !soak.Running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(soak.StartButton->text(), "start");
  const TSoakSummary& s = soak.Run()->Reader(0).Summary();
  EXPECT_EQ(s.Rounds(), 6u);
  EXPECT_EQ(s.Count(ERoundVerdict::NoReply), 2u);  // the 3rd and the 6th
  EXPECT_EQ(s.Passed(), 4u);
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_TRUE(soak.Counters->text().startsWith("rounds 6 of 6 · passed 4 (66.7 %) · failed 2: no reply 2 · p50 "))
      << soak.Counters->text().toStdString();
  EXPECT_TRUE(w->Status->FullText().contains("soak: rounds 6 of 6")) << w->Status->FullText().toStdString();
  EXPECT_FALSE(soak.TimesView->chart()->series().isEmpty());
  EXPECT_FALSE(w->Form->PelComm321->IsOpen());  // the form's port was never the soak's
  // SOAK_SCREENSHOT=FILE.png keeps a picture of the window, to look at.
  if (const char* shot = std::getenv("SOAK_SCREENSHOT")) w->grab().save(shot);

  testsupport::TTempDir temp;
  const QString picture = QString::fromStdString(temp / "window.svg");
  EXPECT_TRUE(soak.SaveButton->isEnabled());
  EXPECT_EQ(soak.SavePicture(picture), QString());
  QFile file(picture);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("no reply (2)"));
}

TEST_F(WindowSoak, StopEndsARunningSoakAtOnceAndStartGoesAgain) {
  auto reader = Reader();
  auto w = Make();
  w->DeviceBox->setEditText(QString::fromStdString(reader->DevicePath()));
  TSoakRow& soak = *w->Soak;
  soak.EndBox->setCurrentText("for");
  EXPECT_EQ(soak.AmountEdit->text(), "15m");
  soak.StartButton->click();
  ASSERT_TRUE(Await([&] { return soak.Run() && soak.Run()->Reader(0).Summary().Rounds() >= 2; },
                    std::chrono::seconds(10)));
  soak.StartButton->click();  // "stop"
  EXPECT_FALSE(soak.Running());
  EXPECT_EQ(soak.StartButton->text(), "start");
  EXPECT_TRUE(soak.AmountEdit->isEnabled());
  // The port is free again: the form opens it.
  TBoxCatcher boxes;
  w->Form->Button1->click();
  EXPECT_TRUE(w->Form->PelComm321->IsOpen()) << w->Status->FullText().toStdString();
  w->Form->Button3->click();
  soak.StartButton->click();
  EXPECT_TRUE(soak.Running());
  soak.StartButton->click();
}

TEST_F(WindowSoak, WhatCannotStartIsSaidInTheStatusLine) {
  auto reader = Reader();
  auto w = Make();
  TSoakRow& soak = *w->Soak;
  struct TCase {
    QString End, Amount, Interval, Says;
  } cases[] = {
      {"rounds", "0", "", "soak not started: \"0\" is not a number of rounds"},
      {"rounds", "many", "", "soak not started: \"many\" is not a number of rounds"},
      {"for", "15x", "", "soak not started: \"15x\" is not a time"},
      {"rounds", "5", "9999999", "soak not started: an interval of at most an hour"},
  };
  w->DeviceBox->setEditText(QString::fromStdString(reader->DevicePath()));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says.toStdString());
    soak.EndBox->setCurrentText(c.End);
    soak.AmountEdit->setText(c.Amount);
    soak.IntervalEdit->setText(c.Interval);
    soak.StartButton->click();
    EXPECT_FALSE(soak.Running());
    EXPECT_TRUE(w->Status->FullText().contains(c.Says)) << w->Status->FullText().toStdString();
  }
  // The form holding the port: the soak would only find it busy.
  soak.AmountEdit->setText("5");
  soak.IntervalEdit->clear();
  TBoxCatcher boxes;
  w->Form->Button1->click();
  ASSERT_TRUE(w->Form->PelComm321->IsOpen());
  soak.StartButton->click();
  EXPECT_FALSE(soak.Running());
  EXPECT_TRUE(w->Status->FullText().contains("soak not started: close the port first"));
  w->Form->Button3->click();
  // A device that is not there: the soak's open says so.
  w->DeviceBox->setEditText(QString::fromStdString(testsupport::TNoRealPorts::Missing));
  soak.StartButton->click();
  ASSERT_TRUE(Await([&] { return !soak.Running(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(w->Status->FullText().contains("soak: Error opening com port")) << w->Status->FullText().toStdString();
}

}  // namespace
