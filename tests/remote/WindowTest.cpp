// The window on a reader on another machine: COM1 named by a URL, the
// virtual reader behind ser2net, "check card" shows the status digit.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "../app/FormFixture.h"
#include "Await.h"
#include "CardReader.h"
#include "PtyPair.h"
#include "Ser2net.h"

namespace {

class TRemoteWindowTest : public apptest::TFormTest {};

}  // namespace

TEST_F(TRemoteWindowTest, CheckCardThroughSer2netShowsThree) {
  cardsim::TCardReader reader;
  reader.Start();
  testsupport::TSer2net server(reader.DevicePath());
  testsupport::TScopedEnv com1("PELCOMM_COM1", server.Url());
  apptest::TBoxCatcher boxes(Form.get());

  Form->Button1->click();
  ASSERT_TRUE(Form->PelComm321->IsOpen());
  Form->Button2->click();
  EXPECT_EQ(reader.Received(), cardsim::CheckCardCommand);
  EXPECT_EQ(boxes.Texts(), std::vector<QString>{"3"});
  EXPECT_EQ(apptest::MemoLines(*Form), QStringList({"!"}));
  Form->Button3->click();
  EXPECT_FALSE(Form->PelComm321->IsOpen());
}
