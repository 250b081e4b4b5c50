#pragma once
// TPelComm32: a non-visual serial-port component. It owns the device, the
// stop signal, a hidden window and the two workers; all of its operations
// run on the GUI thread.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>

#include "CommsError.h"
#include "PelCommTypes.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/LineSnapshot.h"
#include "os/SerialDevice.h"
#include "os/Thread.h"

namespace pelcomm {

class TvReadThread;
class TvWriteThread;

using TObject = QObject;
// A block of bytes (or a line-error text) arrived. No sender.
using TReceiveDataEvent = std::function<void(const void* Buffer, std::uint16_t BufferLength)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TPelComm32 : public QObject {
 public:
  explicit TPelComm32(QObject* Owner = nullptr);
  ~TPelComm32() override;

  // Published settings; they take effect at the next OpenPort.
  TvCommPort CommPort = TvCommPort::Com1;
  TvBaudRate BaudRate = TvBaudRate::____110;
  TvParity Parity = TvParity::None;
  TvDataBits DataBits = TvDataBits::_4;
  TvStopBits StopBits = TvStopBits::_1;
  std::int32_t ReceDelay = 0;
  TReceiveDataEvent OnReceiveData;
  TNotifyEvent OnRequestHangup;

  // True on success, False when the stop signal cannot be made; raises
  // ECommsError for the other failures.
  bool OpenPort();
  void ClosePort();
  // Hands the bytes to the transmit worker, then keeps the GUI's messages
  // flowing for ReceDelay ms. False: nothing handed over, no wait.
  bool SendData(const void* Buffer, std::uint16_t Length);

  bool IsOpen() const { return CommHandle != 0; }

 protected:
  void WindowProc(const os::TMessage& Message);
  void DoReceiveData(const void* Buffer, std::uint16_t BufferLength);
  void DoRequestHangup();

 private:
  template <class TWorker>
  void StopWorker(std::unique_ptr<TWorker>& worker, const char* closing, unsigned purge,
                  const char* notExiting);
  template <class TWorker>
  void StartWorker(std::unique_ptr<TWorker>& worker, const char* failure, os::TThreadPriority priority);

  void CloseDevice();  // gives the line back as found, then closes it

  std::unique_ptr<TvReadThread> ReadThread;
  std::unique_ptr<TvWriteThread> WriteThread;
  os::THandle CommHandle = 0;
  std::unique_ptr<os::TEvent> CloseEvent;
  os::HWND WindowHandle;
  os::TLineSnapshot SavedLine;  // the device as found, given back at close
  bool HangupRaised = false;    // one OnRequestHangup per open session
};

}  // namespace pelcomm
