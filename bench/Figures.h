#pragma once
// One benchmark per figure; each puts its results into the report.
#include <cstdint>
#include <string>

#include "Common.h"

namespace bench {

void BenchRx(const TSizes& z, TReport& r);        // RxThroughput.cpp
void BenchLatency(const TSizes& z, TReport& r);   // RxLatency.cpp
void BenchClose(const TSizes& z, TReport& r);     // Close.cpp
void BenchTx(const TSizes& z, TReport& r);        // Tx.cpp
void BenchSendWait(const TSizes& z, TReport& r);  // SendWait.cpp
void BenchIdle(const TSizes& z, TReport& r);      // Idle.cpp
void BenchBacklog(const TSizes& z, TReport& r);   // Backlog.cpp
void BenchPorts(const TSizes& z, TReport& r);     // RxPorts.cpp
void BenchPaced(const TSizes& z, TReport& r);     // RxPaced.cpp
// The child process of the 64-port run: prints MiB/s, s/GiB, bytes and peak RSS.
int PortsChild(const std::string& kind, int ports, std::uint64_t each, double capS);
void BenchTelnet(const TSizes& z, TReport& r);    // Telnet.cpp
void BenchRemote(const TSizes& z, TReport& r);    // RxRemote.cpp
void BenchFleet(const TSizes& z, TReport& r);     // Fleet.cpp
void BenchHostile(const TSizes& z, TReport& r);   // Hostile.cpp
void BenchSoak(const TSizes& z, TReport& r);      // Soak.cpp

// The machine the run was on (Machine.cpp).
double WakeupUs(int trips);
std::string CpuModel();

// The table's rows and targets (Table.cpp).
void DescribeRows(TReport& r);

}  // namespace bench
