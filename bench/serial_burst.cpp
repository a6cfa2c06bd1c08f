// A burst from the caller: 48 KiB ($BENCH_KB), what the port at 115200 bits a second
// carries in some four seconds, sent as fast as TCP takes it to a kit program that echoes
// every byte back through the port services, once over the UART driver and once over the
// FOSSIL driver. The UART receives at its line rate, so the burst waits in the socket
// while the flow control holds the caller back; every byte must come back, in order,
// while the door's memory stays bounded.
#include <atomic>

#include "bench/bench_support.h"
#include "comm/port_driver_table.h"
#include "host/boot.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/door_session.h"
#include "kit/session/session_startup.h"
#include "pc/cpu.h"
#include "rt/exit.h"

namespace {

// Each byte depends only on its position, so the sending thread and the checking loop work it out
// separately and share no buffer. The i >> 9 term moves the pattern on every 512 bytes: position 0
// gives 0 and position 512 gives 1, so a lost or doubled block of 512 bytes shows up as a wrong
// byte.
uint8_t PatternAt(uint64_t i) {
  return uint8_t((i * 131 + (i >> 9)) & 0xFF);
}

void Yield() {
  // INT 2Fh with AX=1680h gives up the rest of the time slice, so waiting for the caller does not
  // spin.
  pc::IntrAx(0x2F, 0x1680);
}

void EchoMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  uint64_t total = std::strtoull(std::getenv("BENCH_BYTES"), nullptr, 10);
  velkan::ComPort port = velkan::session.callerPort;
  // As a BBS locks its port: the fastest the chip runs.
  velkan::SetLine(port, 115200, 0, 8, 1);
  velkan::DoorWriteLn("READY");
  for (uint64_t done = 0; done < total;) {
    if (!velkan::CharReady(port)) {
      Yield();
      continue;
    }
    uint8_t c = 0;
    velkan::GetByte(port, c);
    while (!velkan::TransmitReady(port)) {
    }
    velkan::PutByte(port, c);
    ++done;
  }
  // Everything out before the end.
  while (!(velkan::LineStatus(port) & 0x40)) Yield();
  rt::Halt(0);
}

// Resident memory in KiB as Linux reports it, or -1 when the status file can't be read or has no
// such line.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Result {
  bool complete = false;
  uint64_t back = 0;
  // Position of the first byte that differs from the pattern; equal to the number of bytes sent
  // while none does.
  uint64_t firstWrong = 0;
  double seconds = 0;
  long rssStartKb = 0, rssMaxKb = 0;
};

Result Run(const std::filesystem::path& dir, const std::string& self, uint64_t bytes) {
  Result res;
  bench::Door d =
      bench::StartDoor(dir, self, {"BENCH_DOOR=1", "BENCH_BYTES=" + std::to_string(bytes)});
  bench::ReadUntil(d.fd, "READY\r\n", 10000);
  res.rssStartKb = res.rssMaxKb = RssKb(d.pid);
  double t0 = bench::NowMs();
  // Sending needs its own thread: the door stops reading once its echo can't get out, so a sender
  // that read nothing back until it was done could block for good.
  std::thread sender([&] {
    std::vector<uint8_t> block(65536);
    for (uint64_t at = 0; at < bytes;) {
      size_t n = size_t(std::min<uint64_t>(block.size(), bytes - at));
      for (size_t i = 0; i < n; ++i) block[i] = PatternAt(at + i);
      size_t off = 0;
      while (off < n) {
        // send may take only part of the block, hence off. MSG_NOSIGNAL turns a closed connection
        // into an error return instead of a signal that would end the benchmark.
        ssize_t k = send(d.fd, block.data() + off, n - off, MSG_NOSIGNAL);
        if (k <= 0) return;
        off += size_t(k);
      }
      at += n;
    }
  });
  res.firstWrong = bytes;
  double lastLook = 0;
  while (res.back < bytes) {
    pollfd p{d.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;  // nothing for 10 s: stuck
    uint8_t buf[65536];
    ssize_t n = recv(d.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i, ++res.back)
      if (res.firstWrong == bytes && buf[i] != PatternAt(res.back)) res.firstWrong = res.back;
    if (bench::NowMs() - lastLook > 100) {
      lastLook = bench::NowMs();
      res.rssMaxKb = std::max(res.rssMaxKb, RssKb(d.pid));
    }
  }
  res.seconds = (bench::NowMs() - t0) / 1000;
  // After an early break the sender may still be blocked in send. Shutting down the writing side
  // makes that call fail, so the join below can return.
  shutdown(d.fd, SHUT_WR);
  sender.join();
  bench::Finish(d, 10000);
  res.complete = res.back == bytes && res.firstWrong == bytes;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_DOOR")) return host::BootAndRun(argc, argv, EchoMain);
  double kb = std::getenv("BENCH_KB") ? std::atof(std::getenv("BENCH_KB")) : 48;
  uint64_t bytes = uint64_t(kb * 1024);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  bool allComplete = true;
  for (int driverType : {0, 3}) {
    auto dir = bench::MakeRemoteBbs();
    std::string set = std::string(VELKAN_BINARY_DIR) + "/records set " +
                      (dir / "PCEDOOR.DA1").string() +
                      " commDriverType=" + std::to_string(driverType) + " >/dev/null";
    if (std::system(set.c_str()) != 0) return 2;
    Result r = Run(dir, self, bytes);
    std::filesystem::remove_all(dir);
    const char* name = driverType == 3 ? "FOSSIL" : "UART";
    std::printf(
        "%-6s driver: %.0f KiB burst, %s (%llu of %llu bytes back%s) in %.1f s "
        "(%.1f KiB/s; the line carries 11.25), door RSS %ld KiB at the start, at most %ld KiB\n",
        name, kb, r.complete ? "all back in order" : "INCOMPLETE",
        static_cast<unsigned long long>(r.back), static_cast<unsigned long long>(bytes),
        r.firstWrong < bytes ? ", first wrong byte earlier" : "", r.seconds,
        double(r.back) / 1024 / (r.seconds > 0 ? r.seconds : 1), r.rssStartKb, r.rssMaxKb);
    allComplete = allComplete && r.complete;
  }
  std::printf("  %s\n", bench::Load().c_str());
  return allComplete ? 0 : 1;
}
