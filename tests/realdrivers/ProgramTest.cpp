// The whole program on the 16550: the form and its component on COM1, the
// virtual reader on the line's far end (on the host).
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <memory>

#include "../app/FormFixture.h"
#include "Await.h"
#include "GuestLine.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;

namespace {

TEST(ProgramOnUart, CheckCardShowsTheStatusAndTheMemoListsABreak) {
  ASSERT_TRUE(InGuest()) << "this case runs only inside the real-driver guest";
  ASSERT_TRUE(THost::Get().StartCardsim(Uart().HostPort, "--status 21"));
  testsupport::TNoRealPorts noPorts;
  testsupport::TScopedEnv com1("PELCOMM_COM1", Uart().Device);
  QApplication::setQuitOnLastWindowClosed(false);
  auto form = std::make_unique<TForm1>();
  apptest::TBoxCatcher boxes(form.get());

  form->Button1->click();  // open
  ASSERT_TRUE(form->PelComm321->IsOpen());
  form->Button2->click();  // check card
  ASSERT_TRUE(Await([&] { return !boxes.Texts().empty(); }, 10s)) << "no status box";
  EXPECT_EQ(boxes.Texts(), std::vector<QString>{"3"});
  ASSERT_TRUE(Await([&] { return apptest::MemoLines(*form).contains("!"); }, 5s))
      << form->Memo1->toPlainText().toStdString();

  ASSERT_TRUE(THost::Get().Monitor(std::string("chardev-send-break ") + Uart().QemuChardev));
  ASSERT_TRUE(Await([&] { return apptest::MemoLines(*form).contains(QString::fromStdString(BreakText)); }, 10s))
      << form->Memo1->toPlainText().toStdString();
  form->Button3->click();  // close
  EXPECT_FALSE(form->PelComm321->IsOpen());
}

}  // namespace
