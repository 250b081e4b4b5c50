#pragma once
// socket://HOST:PORT: the line's bytes as a plain TCP stream. The server
// is told nothing and tells nothing: no settings, no purges, no line
// errors, and a text it sends is data like any other.
#include <cstring>

#include "RemoteDevice.h"

namespace pelcomm::os {

class TRawTcpDevice final : public TRemoteDevice {
 public:
  explicit TRawTcpDevice(int fd) : TRemoteDevice(fd) {}

  TResult<unsigned> SetCommState(const TCommState&) override { return 0u; }
  TStatus PurgeComm(unsigned) override { return {}; }
  // Nothing was sent, so nothing is known: the line keeps the server's.
  TLineState ReadLine() override {
    TLineState line;
    line.Keeper = TLineState::RawTcpServer;
    return line;
  }

 private:
  std::size_t Decode(const std::uint8_t* in, std::size_t count, std::uint8_t* out, unsigned&,
                     std::size_t& taken) override {
    std::memcpy(out, in, count);
    taken = count;
    return count;
  }
  std::size_t Frame(const std::uint8_t* data, std::size_t count) override;
};

}  // namespace pelcomm::os
