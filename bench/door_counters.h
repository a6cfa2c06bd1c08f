// The door side of a bench: what the machine counted, for the bench to read.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "host/lines/socket_line.h"
#include "pc/machine.h"

namespace bench {

// Writes the machine's counters to $BENCH_COUNTERS (when set) in the order that
// ReadCounters expects.
inline void WriteCounters() {
  const char* path = std::getenv("BENCH_COUNTERS");
  if (!path) return;
  std::FILE* f = std::fopen(path, "w");
  if (!f) return;
  const pc::MachineCounters& c = pc::machineCounters;
  // Port accesses are platform calls too; the machine counts them once.
  std::fprintf(f, "%llu %llu %llu %llu %llu %llu\n",
               (unsigned long long)(c.serviceCalls + c.portAccesses),
               (unsigned long long)c.serviceWork, (unsigned long long)c.portAccesses,
               (unsigned long long)c.interrupts, (unsigned long long)c.pumps,
               (unsigned long long)host::SocketSendCalls());
  std::fclose(f);
}

}  // namespace bench
