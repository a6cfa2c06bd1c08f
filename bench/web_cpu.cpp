// CPU used by `velkan web` while the door it shows sits idle in its key wait: 10 s with no
// browser open, then 10 s with the node's page open in headless Chromium; next to the door's
// own CPU in the same spells.
#include "bench/bench_support.h"
#include "tests/support/chromium.h"
#include "tests/support/velkan_web.h"

// Measures CPU time from outside, by process id, over fixed stretches of wall time in which
// nothing is typed. The door and the web server meet through one monitor directory, given to both
// in VPC_MONITOR. The door must have reached its key prompt before the first spell, and the page
// must show that prompt before the second, so neither spell counts start-up work.
int main() {
  auto dir = bench::MakeRemoteBbs();
  std::filesystem::path monitor = dir / "mon";
  std::filesystem::create_directory(monitor);
  // Replaces the mode outright, so the directory ends up owner-only whatever the umask left.
  std::filesystem::permissions(monitor, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::string load0 = bench::Load();
  bench::Door d = bench::StartDoor(dir, std::string(VELKAN_BINARY_DIR) + "/tarnelix",
                                   {"VPC_MONITOR=" + monitor.string()});
  if (bench::ReadUntil(d.fd, "Press any key", 10000).find("Press any key") == std::string::npos) {
    std::fprintf(stderr, "the report never arrived\n");
    return 1;
  }
  testsupport::VelkanWeb web;
  // Port 0 lets the kernel pick a free port, so the page's address has to come from web.Url().
  if (!web.Start({"--listen", "127.0.0.1:0"}, {"VPC_MONITOR=" + monitor.string()})) {
    std::fprintf(stderr, "velkan web did not start: %s\n", web.Errors().c_str());
    return 1;
  }
  auto spell = [&](const char* what) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let what just started settle
    double w0 = bench::CpuMs(web.pid()), d0 = bench::CpuMs(d.pid), t0 = bench::NowMs();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double w1 = bench::CpuMs(web.pid()), d1 = bench::CpuMs(d.pid), t1 = bench::NowMs();
    double s = (t1 - t0) / 1000;
    // CPU ms over wall ms: 30 ms used in 10000 ms prints as 0.300 %.
    std::printf("%s: velkan web %.1f ms of CPU in %.1f s = %.3f %% of one core; the door %.1f ms\n",
                what, w1 - w0, s, 100.0 * (w1 - w0) / (t1 - t0), d1 - d0);
  };
  spell("no browser open");

  testsupport::Chromium browser;
  std::string error;
  // Each step runs only if the one before it succeeded; a failure skips the second spell but still
  // reaches the shutdown below.
  if (!browser.Start(error) || !browser.Open(web.Url() + "#node=1", error) ||
      !browser.WaitFor("!document.getElementById('signin').hidden")) {
    std::fprintf(stderr, "no browser: %s\n", error.c_str());
  } else if (!browser
                  .Eval("document.getElementById('tokenInput').value = '" + web.token() +
                        "', document.getElementById('signin').requestSubmit(), true")
                  .is_boolean()) {
    std::fprintf(stderr, "no sign-in form\n");
  } else if (!browser.WaitFor(
                 "document.getElementById('screenText').textContent.includes('Press any key')")) {
    std::fprintf(stderr, "the page never showed the node\n");
  } else {
    spell("the node's page open on an idle node");
  }
  // Any byte answers the key prompt; it goes before Finish so that the door can end its wait.
  send(d.fd, "x", 1, 0);
  int code = bench::Finish(d);
  std::filesystem::remove_all(dir);
  std::printf("  the door ended with %d; %s before, %s after\n", code, load0.c_str(),
              bench::Load().c_str());
  return 0;
}
