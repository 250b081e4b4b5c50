#pragma once
// What the two kinds of remote port share: a TCP connection to the
// server, read by the receive worker, and the bytes queued for it, which
// the workers and the component send in whole pieces.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../CommDevice.h"

namespace pelcomm::os {

class TRemoteDevice : public TCommDevice {
 public:
  // Connecting and each wait for the server's answers are bounded by this.
  static constexpr int OpenTimeoutMs = 3000;
  // How long a close waits for the server to end the connection too.
  static constexpr int CloseTimeoutMs = 1000;

  ~TRemoteDevice() override;

  int Handle() const override { return Fd; }
  bool IsCommDevice() const override { return true; }
  // No line of ours to read the settings from.
  TStatus GetCommState(TCommState&) override { return TError{ENOTTY, "tcgetattr"}; }

  // Decodes into the block itself: no more raw bytes than the block has
  // room for, as decoding only shrinks.
  void Receive(TReceiveState& read, bool ready) override;
  // Our own answers to the server go out from the receive worker's wait
  // when the connection had no room for them at once.
  short InputEvents() const override;
  void InputWritable() override { Flush(); }
  // Bytes count as written once they have left for the connection, so a
  // block is whole on its way before the next one starts, and a server
  // that stops reading holds the write like a full line.
  TResult<TIoStart> Write(const std::uint8_t* data, std::size_t count, std::size_t& written) override;

  // Sends what is still queued if it can go at once, ends the connection
  // and waits (bounded) for the server to end it too, then closes.
  void Close() override;
  // Ends the connection at once, so that the server frees its line for the
  // next client; the socket stays until the object goes.
  TStatus Retire() override;

 protected:
  explicit TRemoteDevice(int fd) : Fd(fd) {}

  // What the connection carries of a read: the data bytes, decoded in
  // place (errors gets the CE_* bits of what the server reported).
  virtual std::size_t Decode(std::uint8_t* buffer, std::size_t size, unsigned& errors) = 0;
  // Puts up to count data bytes into Out as the connection carries them;
  // how many were taken.
  virtual std::size_t Frame(const std::uint8_t* data, std::size_t count) = 0;

  // One read from the connection, decoded: the raw bytes read (0: the
  // server ended the connection); data says how many data bytes they gave.
  TResult<std::size_t> ReadConnection(std::uint8_t* buffer, std::size_t size, std::size_t& data,
                                      unsigned& errors);
  // Queues bytes of our own and sends what it can now.
  void Queue(const std::vector<std::uint8_t>& bytes);
  TStatus Flush();
  TStatus FlushLocked();
  bool HasOutput() const;

  int Fd;
  // The write side, shared by the workers and the component.
  mutable std::mutex Lock;
  std::vector<std::uint8_t> Out;  // whole units, sent from OutSent on
  std::size_t OutSent = 0;
  bool Held = false;  // the server asked us to stop sending data

 private:
  TResult<std::size_t> Put(const std::uint8_t* data, std::size_t count);
  std::size_t Queued = 0;  // bytes of the transmit worker's block in Out, not yet sent
};

// rfc2217://HOST:PORT or socket://HOST:PORT, connected (and, for the
// former, agreed on) within OpenTimeoutMs.
TOpenResult OpenRemoteDevice(const std::string& name);

}  // namespace pelcomm::os
