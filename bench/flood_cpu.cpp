// CPU used by the door while a caller floods it: in chat with a caller who sends without
// pause and reads nothing, so that both directions stand still (the door's output is
// stuck behind the caller's full window, the caller's input behind the door's flow
// control); with a caller who only reads nothing (the door's output stuck, no input); and
// with a caller who sends NULs without pause into the key wait. Each measured over 10 s
// once the flood is under way.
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

enum class Flood { kNone, kKeys, kNuls };

struct Case {
  const char* what;
  const char* program;  // "chat", "writer" (this bench's own kit programs) or the door
  Flood flood;
  bool reads;   // the caller reads what the door sends
  bool stalls;  // the caller's sending comes to a stop once both directions are stuck
};

// Sends flood bytes whenever the socket takes them, until told to stop; reads and drops
// what comes back if asked to.
void RunCaller(int fd, const Case& c, const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
  std::vector<char> out(4096, c.flood == Flood::kNuls ? '\0' : 'a');
  char in[65536];
  while (!stop) {
    pollfd p{fd, short((c.flood != Flood::kNone ? POLLOUT : 0) | (c.reads ? POLLIN : 0)), 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += uint64_t(n);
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
};

Figures Measure(const Case& c, const std::string& self) {
  auto dir = bench::MakeRemoteBbs();
  bool own = std::string(c.program) != "door";
  bench::Door d = own ? bench::StartDoor(dir, self, {std::string("BENCH_DOOR=") + c.program})
                      : bench::StartDoor(dir, std::string(VELKAN_BINARY_DIR) + "/tarnelix");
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
  double cpu0 = bench::CpuMs(d.pid), t0 = bench::NowMs();
  uint64_t sent0 = sent;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu1 = bench::CpuMs(d.pid), t1 = bench::NowMs();
  uint64_t sent1 = sent;
  stop = true;
  caller.join();
  // As the BBS ends a call: the door writes its records back and ends.
  kill(d.pid, SIGTERM);
  bench::Finish(d, 30000);
  std::filesystem::remove_all(dir);
  Figures f;
  f.percent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  f.bytesPerSecond = double(sent1 - sent0) * 1000 / (t1 - t0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* which = std::getenv("BENCH_DOOR"))
    return host::BootAndRun(argc, argv, std::string(which) == "chat" ? ChatMain : WriterMain);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const Case cases[] = {
      {"chat, the caller sends without pause and reads nothing", "chat", Flood::kKeys, false, true},
      {"output to a caller who reads nothing and sends nothing", "writer", Flood::kNone, false,
       false},
      {"NULs without pause into the key wait, the caller reading", "door", Flood::kNuls, true,
       false},
  };
  std::string load0 = bench::Load();
  int failed = 0;
  const char* only = std::getenv("BENCH_CASE");  // 1, 2 or 3: that case alone
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (only && std::atoi(only) != int(i + 1)) continue;
    Figures f = Measure(cases[i], self);
    if (f.percent < 0) {
      failed = 1;
      continue;
    }
    std::printf("%s: %.2f %% of one core (goal: under 2 %%); it took %.0f bytes a second\n",
                cases[i].what, f.percent, f.bytesPerSecond);
  }
  std::printf("  %s before, %s after\n", load0.c_str(), bench::Load().c_str());
  return failed;
}
