// The table printed after a run: each figure beside its baseline, and
// whether its target holds.
#include "Figures.h"

namespace bench {

// Turns the figures already set in the report into table rows, so it has to run after the
// benchmarks that set them. A row takes a label, the key of its figure, the keys of its baseline
// and ratio (empty where there is none), the target as text, and a state. The state comes from met
// for rows that are judged and is a plain -1 for rows shown for comparison. Target text and tested
// limit are written separately, so a changed limit must be changed in both places.
void DescribeRows(TReport& r) {
  // Three states: 1 when the target holds, 0 when it is missed, -1 when the figure was not
  // measured. A skipped benchmark therefore counts as unjudged, with the same -1 as a row without
  // a target, and not as a miss.
  auto met = [&](const char* key, bool ok) { return r.Has(key) ? (ok ? 1 : 0) : -1; };
  // C++ evaluates arguments before the call, so inside met(key, at(key) ...) this lookup runs even
  // when the key is absent; met then discards the comparison's result.
  auto at = [&](const char* key) { return r.Get(key); };
  using TRow = TReport::TRow;
  // Without a QSerialPort figure this condition holds by itself, leaving the 0.9 limit alone to
  // decide. With one, both must hold: a ratio of 0.93 against Qt's 0.95 misses the target although
  // it is above 0.9, and a tie passes.
  bool beatsQt = !r.Has("rx_ratio_qserialport") || at("rx_ratio") >= at("rx_ratio_qserialport");
  r.Row(TRow{"rx MiB/s", "rx_mib_s", "rx_raw_mib_s", "rx_ratio", ">= 0.9 x, >= Qt",
             met("rx_ratio", at("rx_ratio") >= 0.9 && beatsQt)});
  // Carries no verdict of its own, yet its ratio has already entered the one above through
  // beatsQt.
  r.Row(TRow{"rx MiB/s QSerialPort", "rx_mib_s_qserialport", "rx_raw_mib_s", "rx_ratio_qserialport", "", -1});
  r.Row(TRow{"rx MiB/s libserialport", "rx_mib_s_libserialport", "rx_raw_mib_s", "rx_ratio_libserialport", "", -1});
  r.Row(TRow{"rx MiB/s Boost.Asio", "rx_mib_s_asio", "rx_raw_mib_s", "rx_ratio_asio", "", -1});
  // Held against rx_raw_parmrk_mib_s, not the plain reader's figure used by the rows above.
  r.Row(TRow{"rx MiB/s marks kept", "rx_mib_s_marks", "rx_raw_parmrk_mib_s", "rx_marks_ratio", "", -1});
  // Cost figures are better when lower, so the comparison turns round from the throughput rows: <=
  // here, >= there.
  r.Row(TRow{"rx CPU s/GiB", "rx_cpu_s_per_gib", "rx_raw_cpu_s_per_gib", "cpu_per_byte_ratio", "<= 1.5 x",
             met("cpu_per_byte_ratio", at("cpu_per_byte_ratio") <= 1.5)});
  r.Row(TRow{"rx CPU s/GiB QSerialPort", "rx_cpu_s_per_gib_qserialport", "rx_raw_cpu_s_per_gib",
             "cpu_per_byte_ratio_qserialport", "", -1});
  r.Row(TRow{"rx CPU s/GiB libserialport", "rx_cpu_s_per_gib_libserialport", "rx_raw_cpu_s_per_gib",
             "cpu_per_byte_ratio_libserialport", "", -1});
  r.Row(TRow{"rx CPU s/GiB Boost.Asio", "rx_cpu_s_per_gib_asio", "rx_raw_cpu_s_per_gib", "cpu_per_byte_ratio_asio",
             "", -1});
  // The figure is itself a ratio, which is why the baseline and ratio keys are empty.
  r.Row(TRow{"rx CPU x the best peer's", "cpu_per_byte_vs_best_peer", "", "", "<= 1.0",
             met("cpu_per_byte_vs_best_peer", at("cpu_per_byte_vs_best_peer") <= 1.0)});
  r.Row(TRow{"rx CPU s/GiB marks kept", "rx_cpu_s_per_gib_marks", "rx_raw_parmrk_cpu_s_per_gib",
             "cpu_per_byte_ratio_marks", "", -1});
  r.Row(TRow{"rx flush worker s/GiB", "rx_kworker_cpu_s_per_gib", "rx_kworker_cpu_s_per_gib_raw", "", "", -1});
  r.Row(TRow{"rx flush worker, marks", "rx_kworker_cpu_s_per_gib_marks", "rx_kworker_cpu_s_per_gib_raw_parmrk", "",
             "", -1});
  // The limit is the plain reader's own figure from this report, not a constant. met looks only
  // for the component's key, so both must be set for the verdict to mean anything.
  r.Row(TRow{"rx syscalls/KiB", "syscalls_per_kib", "syscalls_per_kib_raw", "", "<= plain",
             met("syscalls_per_kib", at("syscalls_per_kib") <= at("syscalls_per_kib_raw"))});
  r.Row(TRow{"rx syscalls/KiB QSerialPort", "syscalls_per_kib_qserialport", "syscalls_per_kib_raw", "", "", -1});
  r.Row(TRow{"rx syscalls/KiB libserialport", "syscalls_per_kib_libserialport", "syscalls_per_kib_raw", "", "",
             -1});
  r.Row(TRow{"rx ctx switches/KiB", "ctx_switches_per_kib", "ctx_switches_per_kib_raw", "", "<= plain",
             met("ctx_switches_per_kib", at("ctx_switches_per_kib") <= at("ctx_switches_per_kib_raw"))});
  r.Row(TRow{"rx ctx sw/KiB QSerialPort", "ctx_switches_per_kib_qserialport", "ctx_switches_per_kib_raw", "", "",
             -1});
  r.Row(TRow{"rx ctx sw/KiB libserialport", "ctx_switches_per_kib_libserialport", "ctx_switches_per_kib_raw", "",
             "", -1});
  r.Row(TRow{"gapped CPU s/GiB", "rx_gapped_cpu_s_per_gib", "rx_gapped_cpu_s_per_gib_raw",
             "cpu_per_byte_ratio_gapped", "<= 1.2 x",
             met("cpu_per_byte_ratio_gapped", at("cpu_per_byte_ratio_gapped") <= 1.2)});
  r.Row(TRow{"gapped CPU s/GiB QSerialPort", "rx_gapped_cpu_s_per_gib_qserialport", "rx_gapped_cpu_s_per_gib_raw",
             "cpu_per_byte_ratio_gapped_qserialport", "", -1});
  r.Row(TRow{"gapped CPU libserialport", "rx_gapped_cpu_s_per_gib_libserialport", "rx_gapped_cpu_s_per_gib_raw",
             "cpu_per_byte_ratio_gapped_libserialport", "", -1});
  r.Row(TRow{"gapped CPU Boost.Asio", "rx_gapped_cpu_s_per_gib_asio", "rx_gapped_cpu_s_per_gib_raw",
             "cpu_per_byte_ratio_gapped_asio", "", -1});
  // What one wake costs on the gapped line, with the work it brings.
  r.Row(TRow{"gapped worker us/wake", "rx_gapped_us_per_wake_worker", "rx_gapped_us_per_wake_raw", "", "", -1});
  // Shares its baseline with the worker's row, so each of the two threads is read against the same
  // plain wake.
  r.Row(TRow{"gapped GUI thread us/wake", "rx_gapped_us_per_wake_gui", "rx_gapped_us_per_wake_raw", "", "", -1});
  r.Row(TRow{"gapped syscalls/KiB", "syscalls_per_kib_gapped", "syscalls_per_kib_gapped_raw", "", "", -1});
  r.Row(TRow{"gapped ctx switches/KiB", "ctx_switches_per_kib_gapped", "ctx_switches_per_kib_gapped_raw", "", "",
             -1});
  r.Row(TRow{"2048-byte writes CPU s/GiB", "rx_w2048_cpu_s_per_gib", "rx_w2048_cpu_s_per_gib_raw",
             "cpu_per_byte_ratio_w2048", "<= 1.1 x",
             met("cpu_per_byte_ratio_w2048", at("cpu_per_byte_ratio_w2048") <= 1.1)});
  r.Row(TRow{"2048-byte writes x best peer", "cpu_per_byte_vs_best_peer_w2048", "", "", "", -1});
  r.Row(TRow{"2048-byte writes calls/KiB", "syscalls_per_kib_w2048", "syscalls_per_kib_w2048_raw", "", "", -1});
  r.Row(TRow{"2048-byte writes ctx sw/KiB", "ctx_switches_per_kib_w2048", "ctx_switches_per_kib_w2048_raw", "", "",
             -1});
  r.Row(TRow{"16 ports rx MiB/s", "rx_16_ports_mib_s", "rx_16_ports_raw_mib_s", "rx_16_ports_ratio", ">= 0.95 x",
             met("rx_16_ports_ratio", at("rx_16_ports_ratio") >= 0.95)});
  // The baseline is the component's own one-port cost, not a plain reader's: the row asks whether
  // a byte gets dearer with more ports.
  r.Row(TRow{"16 ports CPU s/GiB, 1 port", "rx_16_ports_cpu_s_per_gib", "rx_cpu_s_per_gib",
             "rx_16_ports_cpu_ratio", "<= 1.0 x",
             met("rx_16_ports_cpu_ratio", at("rx_16_ports_cpu_ratio") <= 1.0)});
  r.Row(TRow{"64 ports rx MiB/s", "rx_64_ports_mib_s", "rx_64_ports_raw_mib_s", "rx_64_ports_ratio", "", -1});
  r.Row(TRow{"64 ports peak RSS MiB", "rx_64_ports_rss_mib", "rx_64_ports_raw_rss_mib", "rx_64_ports_rss_ratio",
             "<= 2 x", met("rx_64_ports_rss_ratio", at("rx_64_ports_rss_ratio") <= 2.0)});
  // A real line's rate, the component's CPU per byte over the better of
  // the plain loop and libserialport: the worst of the three rates.
  for (const char* n : {"1", "8", "64"}) {
    // For n = "8" this gives paced_cpu_vs_best_peer_8. Each rate gets its own row and verdict, so
    // a missing rate leaves only its own row at -1.
    std::string key = std::string("paced_cpu_vs_best_peer_") + n;
    r.Row(TRow{std::string("paced CPU x best, ") + n + " reader(s)", key, "", "", "<= 1.1",
               met(key.c_str(), at(key.c_str()) <= 1.1)});
  }
  r.Row(TRow{"rx latency p50 ms", "rx_latency_ms_p50", "rx_latency_raw_ms_p50", "rx_latency_over_raw_ms_p50", "",
             -1});
  // Beyond the read interval, over enough bursts for a tail to mean something.
  r.Row(TRow{"rx latency p99 ms", "rx_latency_ms_p99", "rx_latency_raw_ms_p99", "rx_latency_over_raw_ms_p99",
             "<= 0.5 ms", met("rx_latency_ms_p99", at("rx_latency_ms_p99") <= 0.5 && at("rx_latency_bursts") >= 50)});
  // The p99 from the row above again, against another baseline; its target is judged there, so the
  // state here stays -1.
  r.Row(TRow{"rx latency p99 ms (base +hop)", "rx_latency_ms_p99", "rx_latency_handoff_ms_p99", "", "", -1});
  // A full block followed by silence: no read interval to wait for.
  r.Row(TRow{"full block latency p50 ms", "rx_latency_full_block_ms_p50", "rx_latency_full_block_raw_ms_p50", "", "",
             -1});
  r.Row(TRow{"full block latency p99 ms", "rx_latency_full_block_ms_p99", "rx_latency_full_block_raw_ms_p99", "",
             "<= 0.5 ms", met("rx_latency_full_block_ms_p99", at("rx_latency_full_block_ms_p99") <= 0.5)});
  r.Row(TRow{"full block p99 ms (base +hop)", "rx_latency_full_block_ms_p99", "rx_latency_full_block_handoff_ms_p99",
             "", "", -1});
  r.Row(TRow{"close idle p50 ms", "close_ms_p50", "close_raw_ms_p50", "", "", -1});
  r.Row(TRow{"close idle p99 ms", "close_ms_p99", "close_raw_ms_p99", "", "<= 1 ms",
             met("close_ms_p99", at("close_ms_p99") <= 1.0)});
  r.Row(TRow{"close streaming p99 ms", "close_streaming_ms_p99", "close_streaming_raw_ms_p99", "", "", -1});
  r.Row(TRow{"close, tx queue full, p99 ms", "close_tx_full_ms_p99", "", "", "", -1});
  // A remote port's server flooding Telnet, beside the local line streaming.
  r.Row(TRow{"close, Telnet flood, p99 ms", "hostile_close_ms_p99", "close_streaming_ms_p99", "", "< 100 ms",
             met("hostile_close_ms_p99", at("hostile_close_ms_p99") < 100.0)});
  r.Row(TRow{"open+close per s", "open_close_per_s", "open_close_raw_per_s", "", "", -1});
  r.Row(TRow{"tx MiB/s", "tx_mib_s", "tx_raw_mib_s", "tx_ratio", ">= 0.9 x", met("tx_ratio", at("tx_ratio") >= 0.9)});
  r.Row(TRow{"tx CPU s/GiB", "tx_cpu_s_per_gib", "tx_raw_cpu_s_per_gib", "", "", -1});
  r.Row(TRow{"tx refused send p99 us", "tx_refused_send_us_p99", "", "", "", -1});
  r.Row(TRow{"rx slow handler: ahead MiB", "rx_slow_ahead_peak_mib", "", "", "", -1});
  r.Row(TRow{"rx slow handler: RSS +MiB", "rx_slow_rss_growth_mib", "", "", "", -1});
  // Line-state reports with the handler held, beside the local slow handler.
  r.Row(TRow{"line-state flood: RSS +MiB", "hostile_linestate_rss_growth_mib", "rx_slow_rss_growth_mib", "", "< 16",
             met("hostile_linestate_rss_growth_mib", at("hostile_linestate_rss_growth_mib") < 16.0)});
  // Judged in absolute terms, not against the baseline: SendData waits about one second here, so 5
  // ms is about 0.5% of a core.
  r.Row(TRow{"send wait CPU ms", "send_wait_cpu_ms", "send_wait_raw_cpu_ms", "", "<= 5 ms",
             met("send_wait_cpu_ms", at("send_wait_cpu_ms") <= 5.0)});
  r.Row(TRow{"idle CPU ms/s", "idle_cpu_ms_per_s", "", "", "", -1});
  // Exact equality is intended: no wake-ups divided by any time is exactly 0, and a single one
  // misses the target.
  r.Row(TRow{"idle wake-ups/s", "idle_wakeups_per_s", "", "", "0",
             met("idle_wakeups_per_s", at("idle_wakeups_per_s") == 0)});
  r.Row(TRow{"remote rfc2217:// MiB/s", "remote_rfc2217_mib_s", "remote_socket_mib_s", "remote_rfc2217_ratio",
             ">= 0.95 x", met("remote_rfc2217_ratio", at("remote_rfc2217_ratio") >= 0.95)});
  r.Row(TRow{"remote socket:// MiB/s", "remote_socket_mib_s", "remote_plain_socket_mib_s", "", "", -1});
  // Unlike the throughput row, this goes straight to the plain socket as baseline.
  r.Row(TRow{"remote rfc2217 CPU s/GiB", "remote_rfc2217_cpu_s_per_gib", "remote_plain_socket_cpu_s_per_gib", "", "",
             -1});
  r.Row(TRow{"remote syscalls/KiB", "syscalls_per_kib_remote", "syscalls_per_kib_remote_plain", "", "", -1});
  // The limit is strict: one EAGAIN in ten wakes already misses it.
  r.Row(TRow{"remote recv EAGAIN per wake", "remote_eagain_per_wake", "", "", "< 0.1",
             met("remote_eagain_per_wake", at("remote_eagain_per_wake") < 0.1)});
  r.Row(TRow{"Telnet decode ns/B", "telnet_decode_ns_per_byte", "", "", "", -1});
  r.Row(TRow{"peak RSS MiB", "rss_mib", "", "", "", -1});
  r.Row(TRow{"50 readers checked, s", "fleet_50_seconds", "fleet_50_sequential_seconds", "fleet_50_speedup", "",
             -1});
  // The reader's 5 ms and the 250 ms quiet time are already subtracted, so a 255.8 ms round counts
  // as 0.8 and passes. The plain reader's p99 is shown only for comparison and may be absent
  // without changing the verdict.
  r.Row(TRow{"soak round overhead p99, ms", "soak_overhead_p99_ms", "soak_overhead_raw_p99_ms", "", "<= 1",
             met("soak_overhead_p99_ms", at("soak_overhead_p99_ms") <= 1)});
  // Set only when all three memory readings were taken, so a run that ends before its last round
  // mark gives -1. From round 8000 to 14000, 38 KiB of growth scales to 63.3 and passes; over the
  // quick run's 2500 rounds, 16 KiB already makes 64.
  r.Row(TRow{"soak RSS growth, KiB / 10k rounds", "soak_rss_growth_kib_per_10k", "", "", "<= 64",
             met("soak_rss_growth_kib_per_10k", at("soak_rss_growth_kib_per_10k") <= 64)});
  // A ratio of mean overheads, not of p99s: 0.7 ms for the 64 readers over 0.5 ms for the single
  // runs gives 1.4, which passes.
  r.Row(TRow{"soak 64 readers / 64 runs of 1", "soak_readers_64_ratio", "", "", "<= 1.5",
             met("soak_readers_64_ratio", at("soak_readers_64_ratio") <= 1.5)});
}

}  // namespace bench
