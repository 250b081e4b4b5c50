// Everything a program can name from the public header, named once. Never
// run: it only has to compile with nothing but that header to go on.
#include <PelComm32.h>

#include <cstring>
#include <iterator>
#include <type_traits>

namespace {

using namespace pelcomm;

// Each assertion here stops the build if a constant, size or type in the public header changes
// under its users. UseEverything then takes one component through a whole life: settings,
// handlers, debug output, open, send, read back and close. Its differing return values give each
// result a use and do not form a status scheme.
static_assert(sizeof(TvCommPort) == 1 && sizeof(TvBaudRate) == 1 && sizeof(TvParity) == 1 &&
              sizeof(TvDataBits) == 1 && sizeof(TvStopBits) == 1);
static_assert(static_cast<int>(TvCommPort::Com4) == 3);
static_assert(static_cast<int>(TvParity::Space) == 4);
// An enumerator's value is a position, not a number of bits: _8 casts to 4, so the bit count has
// to come from ByteSizeOf, which gives 8.
static_assert(static_cast<int>(TvDataBits::_8) == 4);
static_assert(static_cast<int>(TvStopBits::_2) == 2);
static_assert(static_cast<int>(TvBaudRate::_256000) == 12);
// With 13 rates, the value 12 checked above for _256000 is the last valid index into the table.
static_assert(std::size(BaudRates) == 13 && RateOf(TvBaudRate::___9600) == 9600);
static_assert(ByteSizeOf(TvDataBits::_4) == 4 && ByteSizeOf(TvDataBits::_8) == 8);
static_assert(std::is_base_of_v<QObject, TPelComm32>);
static_assert(std::is_base_of_v<std::runtime_error, ECommsError>);
static_assert(std::is_same_v<TObject, QObject>);
static_assert(std::is_same_v<decltype(TPelComm32::ReceDelay), std::int32_t>);
static_assert(!std::is_copy_constructible_v<TPelComm32>);
static_assert(PELCOMM32_VERSION_MAJOR >= 0 && PELCOMM32_VERSION_MINOR >= 0 && PELCOMM32_VERSION_PATCH >= 0);
// For a string literal sizeof counts the closing null, so "0.0.0" gives 6 and a shorter version
// text fails.
static_assert(sizeof(PELCOMM32_VERSION) >= sizeof("0.0.0"));

[[maybe_unused]] int UseEverything(QObject* owner) {
  TPelComm32 comm(owner);
  comm.CommPort = TvCommPort::Com1;
  comm.BaudRate = TvBaudRate::___9600;
  comm.Parity = TvParity::Even;
  comm.DataBits = TvDataBits::_7;
  comm.StopBits = TvStopBits::_1_5;
  comm.ReceDelay = 100;
  comm.Device = "/dev/ttyUSB0";
  comm.BitsPerSecond = 115200;
  int seen = 0;
  comm.OnReceiveData = [&seen](const void* Buffer, std::uint16_t BufferLength) {
    seen += static_cast<int>(std::strlen(static_cast<const char*>(Buffer))) + BufferLength;
  };
  // The downcast compiles only because TPelComm32 derives from QObject.
  TNotifyEvent hangup = [](TObject* Sender) { static_cast<TPelComm32*>(Sender)->ClosePort(); };
  comm.OnRequestHangup = hangup;
  TReceiveDataEvent none;
  comm.OnReceiveData = none;
  SetTraceFile("");
  TDebugOutput debug = [&seen](const char* Line) { seen += static_cast<int>(std::strlen(Line)); };
  SetDebugOutput(debug);
  SetDebugOutput(nullptr);
  // This last call also replaces the handler that holds a reference to the local variable seen.
  SetDebugOutput(StandardErrorDebugOutput);
  if (std::strcmp(DeviceNameOf(TvCommPort::Com2), "COM2") != 0) return -2;
  if (DeviceNameProblem("rfc2217://host").empty()) return -3;
  try {
    if (!comm.OpenPort()) return -1;
  } catch (const ECommsError& e) {
    const char* known[] = {MsgAlreadyOpen, MsgErrorOpening, MsgNotCommHandle, MsgNoReadThread, MsgNoWriteThread};
    for (const char* m : known)
      if (std::strcmp(e.what(), m) == 0) return 1 + e.ErrorCode + static_cast<int>(e.Reason.size() + e.Device.size());
    return 2;
  }
  bool sent = comm.SendData("x", 1);
  bool open = comm.IsOpen() && comm.ActualBaudRate() != 0;
  const TLineReadBack line = comm.ActualLine();
  const TLineSettings asked = comm.AskedLine();
  if (line.Kind == TLineKind::RawTcpServer && !line.RateKnown && !LineDifference(asked, line, "").empty())
    open = open && !LineSettingsText(line.Runs).empty() && line.Runs.DataBits != TvDataBits::_4;
  comm.ClosePort();
  return seen + sent + open;
}

}  // namespace
