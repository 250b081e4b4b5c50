// A hostile far end: a remote port whose server floods the connection and
// reads nothing. How long ClosePort takes in a Telnet flood (option storms,
// an endless subnegotiation, NOPs), and how much the process grows while
// line-state reports pour in and the GUI thread takes none of their texts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FarEnd.h"
#include "Figures.h"
#include "Probe.h"

using pelcomm::TPelComm32;

namespace bench {

namespace {

// Until the far end has sent this much more, or a while has passed.
void AwaitFlood(const TFarEnd& far, std::uint64_t more) {
  const std::uint64_t target = far.Sent() + more;
  const double end = NowS() + 5.0;
  while (far.Sent() < target && NowS() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// How long the GUI thread takes no texts: long enough for reports that
// pile up without a bound to stand out from what the bound holds.
double HeldS(const TSizes& z) { return 2 * z.IdleS; }

}  // namespace

void BenchHostile(const TSizes& z, TReport& r) {
  TPump pump;
  TFarEnd far;
  {
    const struct {
      TFarEnd::TFlood Kind;
      const char* Key;
    } floods[] = {{TFarEnd::TFlood::Options, "hostile_close_options_ms"},
                  {TFarEnd::TFlood::Subnegotiation, "hostile_close_subnegotiation_ms"},
                  {TFarEnd::TFlood::Nop, "hostile_close_nop_ms"}};
    std::vector<double> all;
    for (const auto& f : floods) {
      std::vector<double> samples;
      far.FloodWith(f.Kind);
      for (int i = 0; i < z.StreamingCloseCycles / 2; ++i) {
        TPelComm32 port;
        PrepareComponent(port);
        port.Device = far.Url();
        Require(port.OpenPort(), "OpenPort on the far end failed");
        AwaitFlood(far, 4u << 20);
        double t0 = NowS();
        port.ClosePort();
        samples.push_back((NowS() - t0) * 1000);
      }
      SetMedianAndTail(r, f.Key, samples);
      all.insert(all.end(), samples.begin(), samples.end());
    }
    SetMedianAndTail(r, "hostile_close_ms", all);
    r.Set("hostile_close_cycles", static_cast<double>(all.size()));
  }
  {
    // A reply inside a storm that goes on: how long after it went out it is
    // delivered (the read interval is most of it), what the receive worker
    // costs meanwhile, and the close right after it, storm and all.
    far.FloodWith(TFarEnd::TFlood::OptionsReply);
    std::vector<double> replies, closes, cores, perByte;
    for (int i = 0; i < z.StreamingCloseCycles / 2; ++i) {
      TPelComm32 port;
      PrepareComponent(port);
      port.Device = far.Url();
      double deliveredS = 0;
      port.OnReceiveData = [&](const void*, std::uint16_t) {
        if (deliveredS == 0) deliveredS = NowS();
        pump.Wake();
      };
      const double sent0 = far.ReplySentS();
      Require(port.OpenPort(), "OpenPort on the far end failed");
      const std::vector<TTaskSample> rx0 = SampleTasks({"pelcomm-rx"});
      const double t0 = NowS();
      const std::uint64_t bytes0 = far.Sent();
      pump.Until([&] { return deliveredS != 0; }, 10.0);
      const std::vector<TTaskSample> rx1 = SampleTasks({"pelcomm-rx"});
      const double wall = NowS() - t0;
      const std::uint64_t bytes = far.Sent() - bytes0;
      if (rx0.size() == 1 && rx1.size() == 1 && bytes > 0)
        perByte.push_back((rx1[0].CpuS - rx0[0].CpuS) * 1e9 / static_cast<double>(bytes));
      Require(deliveredS != 0 && far.ReplySentS() != sent0, "the reply inside the storm never came");
      replies.push_back((deliveredS - far.ReplySentS()) * 1000);
      if (rx0.size() == 1 && rx1.size() == 1 && wall > 0) cores.push_back((rx1[0].CpuS - rx0[0].CpuS) / wall);
      const double c0 = NowS();
      port.ClosePort();
      closes.push_back((NowS() - c0) * 1000);
    }
    SetMedianAndTail(r, "hostile_storm_reply_ms", replies);
    SetMedianAndTail(r, "hostile_close_storm_reply_ms", closes);
    SetMedianAndTail(r, "hostile_storm_rx_cores", cores);
    SetMedianAndTail(r, "hostile_storm_rx_ns_per_byte", perByte);
  }
  {
    // A server that never ends the connection after the client's end.
    far.FloodWith(TFarEnd::TFlood::SilentAtClose);
    std::vector<double> closes;
    for (int i = 0; i < z.StreamingCloseCycles / 2; ++i) {
      TPelComm32 port;
      PrepareComponent(port);
      port.Device = far.Url();
      Require(port.OpenPort(), "OpenPort on the far end failed");
      const double c0 = NowS();
      port.ClosePort();
      closes.push_back((NowS() - c0) * 1000);
    }
    SetMedianAndTail(r, "hostile_close_silent_ms", closes);
  }
  {
    // The GUI thread busy elsewhere (a window being dragged, output nobody
    // reads) while the reports come as fast as the connection takes them.
    far.FloodWith(TFarEnd::TFlood::LineState);
    TPelComm32 port;
    PrepareComponent(port);
    port.Device = far.Url();
    std::uint64_t texts = 0;
    port.OnReceiveData = [&](const void*, std::uint16_t) { ++texts; };
    const double resident0 = ResidentMiB();
    Require(port.OpenPort(), "OpenPort on the far end failed");
    std::atomic<bool> sampling{true};
    double residentMax = resident0;
    std::thread sampler([&] {
      while (sampling) {
        residentMax = std::max(residentMax, ResidentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const std::uint64_t sent0 = far.Sent();
    std::this_thread::sleep_for(std::chrono::duration<double>(HeldS(z)));
    const double sentMiB = static_cast<double>(far.Sent() - sent0) / MiB;
    // Then the handler runs: how many texts a second it gets.
    const double t0 = NowS();
    pump.For(1.0);
    const double took = NowS() - t0;
    sampling = false;
    sampler.join();
    const double c0 = NowS();
    port.ClosePort();
    r.Set("hostile_close_linestate_ms", (NowS() - c0) * 1000);
    r.Set("hostile_linestate_rss_growth_mib", residentMax - resident0);
    r.Set("hostile_linestate_sent_mib", sentMiB);
    r.Set("hostile_linestate_texts_per_s", static_cast<double>(texts) / took);
    r.Set("hostile_linestate_held_s", HeldS(z));
  }
  std::fprintf(Log, "  close in a Telnet flood: p50 %.2f ms, p99 %.2f ms; line-state flood: RSS +%.1f MiB, %.0f texts/s\n",
               r.Get("hostile_close_ms_p50"), r.Get("hostile_close_ms_p99"), r.Get("hostile_linestate_rss_growth_mib"),
               r.Get("hostile_linestate_texts_per_s"));
  std::fprintf(Log,
               "  reply inside a storm: delivered p50 %.1f ms, p99 %.1f ms after it went out, receive worker %.2f cores "
               "(p99), %.2f ns a storm byte; close after it p99 %.2f ms; close on a server silent at the end p99 %.2f ms\n",
               r.Get("hostile_storm_reply_ms_p50"), r.Get("hostile_storm_reply_ms_p99"), r.Get("hostile_storm_rx_cores_p99"),
               r.Get("hostile_storm_rx_ns_per_byte_p50"),
               r.Get("hostile_close_storm_reply_ms_p99"), r.Get("hostile_close_silent_ms_p99"));
}

}  // namespace bench
