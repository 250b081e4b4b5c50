// The remote port's Telnet decoder alone: the pattern as a COM-PORT-OPTION
// server sends it (every 0xFF doubled), decoded in place in reads of a
// block's size, as the receive worker decodes it.
#include <algorithm>
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "os/remote/TelnetCodec.h"

namespace bench {

namespace {

struct TIgnore : pelcomm::os::telnet::TSink {
  void OnOption(std::uint8_t, std::uint8_t) override {}
  void OnSubnegotiation(std::uint8_t, const std::uint8_t*, std::size_t) override {}
};

}  // namespace

void BenchTelnet(const TSizes& z, TReport& r) {
  using namespace pelcomm::os::telnet;
  std::vector<std::uint8_t> wire;
  const std::uint8_t* p = TPattern::Data();
  for (std::size_t i = 0; i < TPattern::Period; ++i) {
    wire.push_back(p[i]);
    if (p[i] == IAC) wire.push_back(IAC);
  }
  const std::uint64_t total = z.TxBytes;
  std::vector<std::uint8_t> read(pelcomm::ReadBufferSize);
  std::vector<double> ns;
  std::uint64_t checksum = 0;
  for (int round = 0; round < 5; ++round) {
    TDecoder decoder;
    TIgnore sink;
    std::size_t at = 0;
    double t0 = ThisThreadCpuS();
    for (std::uint64_t done = 0; done < total; done += read.size()) {
      std::size_t n = std::min(read.size(), wire.size() - at);
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, read.begin());
      at = (at + n) % wire.size();
      checksum += decoder.Decode(read.data(), n, read.data(), sink);
    }
    ns.push_back((ThisThreadCpuS() - t0) * 1e9 / static_cast<double>(total));
  }
  Require(checksum > 0, "the decoder gave nothing");
  r.Set("telnet_decode_ns_per_byte", Median(ns));
}

}  // namespace bench
