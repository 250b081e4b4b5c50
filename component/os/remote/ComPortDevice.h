#pragma once
// rfc2217://HOST:PORT: Telnet with the COM-PORT-OPTION. The line's
// settings, purges and flow control go to the server as requests; its
// line-state reports become the error word.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../Event.h"
#include "ComPortOption.h"
#include "RemoteDevice.h"
#include "TelnetCodec.h"

namespace pelcomm::os {

class TComPortDevice final : public TRemoteDevice, private telnet::TSink {
 public:
  // How long the settings not yet answered are waited for once the server
  // has answered one: a server answers requests sent together together,
  // so one it leaves out it will not answer at all.
  static constexpr int LaterAnswerMs = 500;

  TComPortDevice(int fd, std::unique_ptr<TEvent> resumed);

  // Agrees on BINARY, SUPPRESS-GO-AHEAD and the COM-PORT-OPTION. where is
  // HOST:PORT, for what a failure says.
  TStatus Negotiate(std::int64_t deadlineMs, const std::string& where);
  // Why the open failed where the code alone would mislead: a server that
  // hung up with words of its own says them ("the remote port refused:
  // Port already in use", not a reset), one without words that it hung up;
  // one that never spoke Telnet at all
  // is no RFC 2217 server ("no RFC 2217 answer from HOST:PORT: a raw TCP
  // port? use socket://", not a timeout after the connection was made).
  std::string FailureDetail(const TError& error) const override;

  // Sends the line settings and the line-state mask and waits for the four
  // settings to be answered: an error when none is, else the ones that
  // were not.
  TResult<unsigned> SetCommState(const TCommState& state) override;
  // The values the server answered with; those it did not answer are not known.
  TLineState ReadLine() override { return Line; }
  // PURGE-DATA for the server's buffers. Called by ClosePort, which must
  // not fail: without memory for the request, they are left as they are.
  // A close purges each side twice over (the close, then the worker as it
  // ends): a side with no data through it since its last purge has
  // nothing to purge, and the server is not asked again.
  TStatus PurgeComm(unsigned flags) override;
  // While the server holds us and nothing of ours waits for room, its
  // word to go on is waited for.
  TWaitItem WriteWait() const override;

 private:
  std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, unsigned& errors,
                     std::size_t& taken) override;
  // The answers to what was decoded go out together: once a few KiB of
  // them wait, when what was read is all decoded, and at a turn's end.
  void Decoded(bool done) override;
  std::size_t Frame(const std::uint8_t* data, std::size_t count) override;
  void OnOption(std::uint8_t verb, std::uint8_t option) override;
  void OnSubnegotiation(std::uint8_t option, const std::uint8_t* data, std::size_t size) override;

  // Reads and answers the server until done() or deadline() (ETIMEDOUT);
  // data that arrives meanwhile predates the settings and is dropped, as a
  // local line flushes its input when set up.
  template <class TDone, class TDeadline>
  TStatus AwaitServer(TDone done, TDeadline deadline);
  void Keep(const std::uint8_t* data, std::size_t count);  // into Said

  // Read side: the open, then the receive worker alone.
  telnet::TDecoder Decoder;
  struct TOptionState {
    bool On = false, Asked = false;
  };
  TOptionState Ours[3];    // BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION
  TOptionState Theirs[2];  // BINARY, SUPPRESS-GO-AHEAD
  void Settle(TOptionState& side, bool on, std::uint8_t agree, std::uint8_t refuse, std::uint8_t option);
  std::vector<std::uint8_t> Replies;  // answers found in the current read
  bool ComPortRefused = false;
  bool TelnetSeen = false;  // the server has sent a command of any kind
  std::string Said;         // text the server sent before the port was ready
  std::string Where;        // HOST:PORT
  unsigned Answered = 0;         // comport::Answered* bits
  TLineState Line;               // the settings as answered
  std::int64_t AnsweredMs = 0;   // when the last of them came
  unsigned ReadErrors = 0;

  std::unique_ptr<TEvent> Resumed;  // set while the server lets us send
  // Under Lock: the sides purged with no data through them since.
  bool PurgedRx = false, PurgedTx = false;
};

}  // namespace pelcomm::os
