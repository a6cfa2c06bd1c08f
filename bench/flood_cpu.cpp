// CPU used by the door while a caller floods it, each case measured over 10 s once the
// flood is under way, with the time the sysop's Alt+H through the monitor then takes to
// end the call: chat with a caller who sends without pause and reads nothing (both
// directions stand still) or reads; output to a caller who reads nothing; and into the
// key wait, NULs, telnet commands (NOP, offers, a subnegotiation never closed) and the
// starts of UTF-8 characters never finished.
#include <atomic>

#include "bench/bench_support.h"
#include "host/boot.h"
#include "kit/console/chat.h"
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "rt/exit.h"

namespace {

void ChatMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  velkan::DoorWriteLn("READY");
  velkan::RunChat();
  rt::Halt(0);
}

void WriterMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  velkan::DoorWriteLn("READY");
  rt::CountedString line("A line for a caller who reads nothing, again and again and again.");
  for (;;) velkan::DoorWriteLn(line);
}

struct Case {
  const char* what;
  const char* program;  // "chat", "writer" (this bench's own kit programs) or the door
  const char* line;     // the line's options after the listener
  std::string unit;     // what the caller sends over and over; empty: nothing
  bool reads;           // the caller reads what the door sends
  bool stalls;          // the caller's sending comes to a stop once both directions are stuck
  bool sysopKey;        // the sysop's Alt+H through the monitor ends it, timed
};

// Sends flood bytes whenever the socket takes them, until told to stop; reads and drops
// what comes back if asked to.
void RunCaller(int fd, const Case& c, const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
  std::string out;
  while (!c.unit.empty() && out.size() < 4096) out += c.unit;
  size_t at = 0;  // where in out the stream goes on: a unit is never cut
  char in[65536];
  while (!stop) {
    pollfd p{fd, short((!out.empty() ? POLLOUT : 0) | (c.reads ? POLLIN : 0)), 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += uint64_t(n);
        at = (at + size_t(n)) % out.size();
      }
    }
    if (p.revents & POLLIN) {
      if (recv(fd, in, sizeof in, MSG_DONTWAIT) == 0) return;
    }
    if (p.revents & (POLLERR | POLLHUP)) return;
  }
}

struct Figures {
  double percent = -1;        // of one core
  double bytesPerSecond = 0;  // the caller's bytes the door took
  double keyMs = -1;          // the sysop's Alt+H until the door had ended
};

Figures Measure(const Case& c, const std::string& self) {
  auto dir = bench::MakeRemoteBbs();
  bool own = std::string(c.program) != "door";
  std::vector<std::string> env = {std::string("VPC_COM1=tcp-listen:127.0.0.1:0") + c.line,
                                  "VPC_MONITOR=" + (dir / "mon").string()};
  if (own) env.push_back(std::string("BENCH_DOOR=") + c.program);
  bench::Door d =
      bench::StartDoor(dir, own ? self : std::string(VELKAN_BINARY_DIR) + "/tarnelix", env);
  std::string mark = own ? "READY\r\n" : "Press any key";
  if (bench::ReadUntil(d.fd, mark, 10000).find(mark) == std::string::npos) {
    std::fprintf(stderr, "%s: the door never got ready\n", c.what);
    kill(d.pid, SIGKILL);
    bench::Finish(d);
    return {};
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread caller([&] { RunCaller(d.fd, c, stop, sent); });
  // Until the socket buffers and the rings have filled and the flood has settled: a
  // caller held back by the door sends nothing for a second.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (uint64_t last = sent, quiet = 0; c.stalls && quiet < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    quiet = sent == last ? quiet + 1 : 0;
    last = sent;
  }
  const char* secs = std::getenv("BENCH_FLOOD_SECONDS");
  double cpu0 = bench::CpuMs(d.pid), t0 = bench::NowMs();
  uint64_t sent0 = sent;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(secs ? int(std::atof(secs) * 1000) : 10000));
  double cpu1 = bench::CpuMs(d.pid), t1 = bench::NowMs();
  uint64_t sent1 = sent;
  Figures f;
  f.percent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  f.bytesPerSecond = double(sent1 - sent0) * 1000 / (t1 - t0);
  if (c.sysopKey) {
    // The sysop hangs up from the monitor while the flood goes on.
    std::string key = "VPC_MONITOR='" + (dir / "mon").string() +
                      "' " VELKAN_BINARY_DIR "/velkan key 1 M-h >/dev/null 2>&1";
    double k0 = bench::NowMs();
    if (std::system(key.c_str()) == 0) {
      siginfo_t info{};
      while (bench::NowMs() - k0 < 60000) {
        info.si_pid = 0;
        if (waitid(P_PID, id_t(d.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (info.si_pid) f.keyMs = bench::NowMs() - k0;
    }
  }
  stop = true;
  caller.join();
  // As the BBS ends a call: the door writes its records back and ends.
  kill(d.pid, SIGTERM);
  bench::Finish(d, 30000);
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* which = std::getenv("BENCH_DOOR"))
    return host::BootAndRun(argc, argv, std::string(which) == "chat" ? ChatMain : WriterMain);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"chat, the caller sends without pause and reads nothing", "chat", "", "a", false, true,
       true},
      {"chat, the caller sends without pause and reads", "chat", "", "a", true, false, true},
      {"output to a caller who reads nothing and sends nothing", "writer", "", "", false, false,
       false},
      {"NULs into the key wait, the caller reading", "door", "", nul, true, false, true},
      {"IAC NOP on telnet into the key wait", "door", ",telnet", "\xff\xf1", true, false, true},
      {"IAC WILL/WONT/DO/DONT on telnet", "door", ",telnet",
       "\xff\xfb\x18\xff\xfc\x18\xff\xfd\x18\xff\xfe\x18", true, false, true},
      {"an IAC SB never closed on telnet", "door", ",telnet", "\xff\xfa\x18 open", true, false,
       true},
      {"unfinished UTF-8 (E2 80) on ,utf8", "door", ",utf8", "\xe2\x80", true, false, true},
  };
  std::string load0 = bench::Load();
  int failed = 0;
  const char* only = std::getenv("BENCH_CASE");  // 1 to 8: that case alone
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (only && std::atoi(only) != int(i + 1)) continue;
    Figures f = Measure(cases[i], self);
    if (f.percent < 0) {
      failed = 1;
      continue;
    }
    std::printf("%s: %.2f %% of one core (goal: at most 5 %%); it took %.0f bytes a second",
                cases[i].what, f.percent, f.bytesPerSecond);
    if (cases[i].sysopKey) {
      if (f.keyMs < 0)
        std::printf("; the sysop's Alt+H did not end it");
      else
        std::printf("; the sysop's Alt+H ended it in %.0f ms (goal: within 1 s)", f.keyMs);
    }
    std::printf("\n");
  }
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return failed;
}
