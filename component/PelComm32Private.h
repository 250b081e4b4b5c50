#pragma once
// What TPelComm32 keeps behind its public face: the device, the stop
// signal, the hidden window and the two workers, and the window procedure
// that turns the workers' messages into the two events.
#include <memory>

#include "PelComm32.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/CommDevice.h"
#include "os/Thread.h"

namespace pelcomm {

class TvReadThread;
class TvWriteThread;

class TPelComm32Private {
 public:
  explicit TPelComm32Private(TPelComm32& owner);
  ~TPelComm32Private();
  TPelComm32Private(const TPelComm32Private&) = delete;
  TPelComm32Private& operator=(const TPelComm32Private&) = delete;

  static TPelComm32Private& Of(TPelComm32& component) { return *component.D; }

  void WindowProc(const os::TMessage& Message);
  void DoReceiveData(const void* Buffer, std::uint16_t BufferLength);
  void DoRequestHangup();

  template <class TWorker>
  void StopWorker(std::unique_ptr<TWorker>& worker, const char* closing, unsigned purge,
                  const char* notExiting, const char* letGo);
  template <class TWorker>
  void StartWorker(std::unique_ptr<TWorker>& worker, const char* failure, os::TThreadPriority priority);
  os::TStatus ReadyToRun(TvReadThread& worker);
  os::TStatus ReadyToRun(TvWriteThread& worker);
  os::TStatus MakeWindow();  // the hidden window, into WindowHandle

  void ReadBackLine();  // Line from the device, traced when it is not Asked
  void ClosePort() noexcept;
  void CloseDevice() noexcept;  // gives the line back as found, then closes it

  TPelComm32& Q;
  std::unique_ptr<TvReadThread> ReadThread;
  std::unique_ptr<TvWriteThread> WriteThread;
  std::shared_ptr<os::TCommDevice> Device;  // null while the port is closed
  std::shared_ptr<os::TEvent> CloseEvent;
  bool WorkerLetGo = false;  // a worker that would not stop still holds Device
  os::HWND WindowHandle;
  bool HangupRaised = false;    // one OnRequestHangup per open session
  TLineSettings Asked;          // by the last open
  TLineReadBack Line;           // as read back after the settings
};

}  // namespace pelcomm
