// cardprobe: a one-window test program for a card reader on COM1.
#include "Application.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  TApplication Application(argc, argv);
  Application.setApplicationName("cardprobe");
  std::unique_ptr<TForm1> Form1 = CreateMainForm();
  Form1->show();
  // Closing the window ends the loop; the form then goes, and its
  // component closes a port left open.
  return Application.exec();
}
