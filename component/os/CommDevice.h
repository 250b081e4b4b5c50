#pragma once
// A line the component drives, whatever kind it is: a terminal device here,
// or a port on another machine (remote/). The kind is chosen once, by the
// name at open; from there on the component and its workers only talk to
// this interface. Shared: a worker that is let go keeps the device as long
// as it runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Error.h"
#include "SerialDevice.h"
#include "Wait.h"

namespace pelcomm::os {

// How a transfer that was started went: done at once, or left to a wait.
enum class TIoStart { Completed, Pending };

// The read the receive worker has outstanding, as a device fills it, and
// what the device found on the way.
struct TReceiveState {
  std::uint8_t* Buffer = nullptr;
  std::size_t Size = 0, Count = 0;
  bool Done = false;          // the read may complete: full, hung up or failed
  TError Error;               // set: reading failed; the block keeps what it holds
  bool HungUp = false;        // the device has ended: the next read completes with 0 bytes
  unsigned ErrorWord = 0;     // CE_* bits since the last ClearCommError
  std::int64_t LastByteUs = 0;  // when the last data byte came
  // Set by a device that wants the next look at it this much later (a
  // remote port in a storm of Telnet); the wait still sees the stop.
  std::int64_t PauseUs = 0;
};

// The settings a device let pass without taking them, as bits.
enum : unsigned { SettingBaudRate = 1, SettingDataSize = 2, SettingParity = 4, SettingStopSize = 8 };
inline constexpr unsigned SettingsAll = SettingBaudRate | SettingDataSize | SettingParity | SettingStopSize;

// The four settings as the line runs them once they were applied, in the
// codes of TCommState; Known holds the Setting* bits of those the line
// could tell.
struct TLineState {
  enum TKeeper { Terminal, ComPortServer, RawTcpServer };
  TKeeper Keeper = Terminal;
  unsigned BaudRate = 0, ByteSize = 8, Parity = 0, StopBits = 0;
  unsigned Known = 0;
};

class TCommDevice {
 public:
  virtual ~TCommDevice() = default;
  TCommDevice(const TCommDevice&) = delete;
  TCommDevice& operator=(const TCommDevice&) = delete;

  // The descriptor the waits watch for the device.
  virtual int Handle() const = 0;
  // False for what opened but is no line (a file, /dev/null): the component
  // refuses it as no comm handle.
  virtual bool IsCommDevice() const = 0;

  virtual TStatus GetCommState(TCommState& state) = 0;
  // The rate the driver runs the line at, read back; an error where there
  // is no driver here to ask (a remote port's server has the rate).
  virtual TResult<unsigned> ReadRate() { return TError{ENOTTY, "TCGETS2"}; }
  // Applies the four settings (and raw mode where there is one). An error
  // only when the line is no line to use (a remote port that answered none
  // of them); otherwise the Setting* bits the device let pass, the line
  // keeping what it had for those.
  virtual TResult<unsigned> SetCommState(const TCommState& state) = 0;
  // For a person, what the code of a failed SetCommState cannot say (a
  // server's own words as it hung up); "" when the code says it all.
  virtual std::string FailureDetail(const TError&) const { return {}; }
  // What the line runs after SetCommState, from where the settings live.
  virtual TLineState ReadLine() = 0;
  virtual TStatus PurgeComm(unsigned flags) = 0;

  // The receive worker's side: moves what the device has now into the
  // read. ready: a wait has just found the device readable.
  virtual void Receive(TReceiveState& read, bool ready) = 0;
  // Input the device holds itself that Receive can move into the read now
  // (a remote port's bytes read past a line-state report, or the report
  // waiting for its turn): the wait hands it over before it sleeps.
  virtual bool HasInput(const TReceiveState&) const { return false; }
  // What the receive worker's wait watches on Handle(), and what it does
  // when the device is writable then (a remote port's own answers go out).
  virtual short InputEvents() const { return WaitReadable; }
  virtual void InputWritable() {}

  // The transmit worker's side: writes what the device takes now (written,
  // may be short) or, when it takes nothing, Pending; and the wait that
  // ends when it may take more.
  virtual TResult<TIoStart> Write(const std::uint8_t* data, std::size_t count, std::size_t& written) = 0;
  virtual TWaitItem WriteWait() const { return {Handle(), WaitWritable, 0}; }

  // Gives the line up as found (a local line's settings, a remote server's
  // line freed by an orderly end). Once no worker holds the device.
  virtual void Close() = 0;
  // The same while a worker that would not stop may still use the device:
  // the line is let go now, and the descriptor stays (naming nothing of
  // use) until the last holder lets the object go. An error, the line
  // still held, when that cannot be done.
  virtual TStatus Retire() = 0;

 protected:
  TCommDevice() = default;
};

// Why an open failed, for the line the trace gives it.
enum class TOpenFailure { Device, Refused, Connection };
struct TOpenResult {
  std::shared_ptr<TCommDevice> Device;  // null when the open failed
  TError Error;
  TOpenFailure Failure = TOpenFailure::Device;
  // What the code alone cannot say, for a person ("cannot resolve HOST:
  // ..."); empty when the code says it all.
  std::string Detail;
};

// A resolved device name (see ResolveDeviceName): a remote port for
// rfc2217:// and socket://, else a local terminal device.
TOpenResult OpenDevice(const std::string& name);

}  // namespace pelcomm::os
