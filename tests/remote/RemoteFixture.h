/*
 * Helpers for tests that open a port by URL, send known bytes and compare what arrives, plus a
 * fixture pairing the component with its receiver.
 */
#pragma once
// A component opened on a remote port through PELCOMM_COM1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"

namespace remotetest {

using TBytes = std::vector<std::uint8_t>;

// Overwrites port, rate and data bits; parity and stop bits stay as the caller set them.
inline bool OpenRemote(pelcomm::TPelComm32& comm, const std::string& url,
                       pelcomm::TvBaudRate rate = pelcomm::TvBaudRate::___9600) {
  testsupport::TScopedEnv com1("PELCOMM_COM1", url);
  comm.CommPort = pelcomm::TvCommPort::Com1;
  comm.BaudRate = rate;
  comm.DataBits = pelcomm::TvDataBits::_8;
  return comm.OpenPort();
}

// The message OpenPort raised, or "opened".
inline std::string OpenError(pelcomm::TPelComm32& comm, const std::string& url) {
  try {
    return OpenRemote(comm, url) ? "opened" : "returned false";
  } catch (const pelcomm::ECommsError& e) {
    return e.what();
  }
}

inline TBytes AllByteValues() {
  TBytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  return all;
}

inline TBytes Pattern(std::size_t n, unsigned seed) {
  TBytes b(n);
  // The i / 256 term keeps pages of 256 bytes from repeating: seed 5 gives 35 at index 0 but 36 at
  // 256.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 256) & 0xFF);
  return b;
}

inline std::string AsString(const TBytes& b) { return std::string(b.begin(), b.end()); }

inline bool Send(pelcomm::TPelComm32& comm, const TBytes& b) {
  // The length is cut to 16 bits, so b may hold at most 65535 bytes.
  return comm.SendData(b.data(), static_cast<std::uint16_t>(b.size()));
}

class TRemoteTest : public ::testing::Test {
 protected:
  testsupport::TNoRealPorts NoPorts;
  pelcomm::TPelComm32 Comm;
  // Built from Comm, so it must stay declared after it.
  testsupport::TReceived Got{Comm};
};

}  // namespace remotetest
