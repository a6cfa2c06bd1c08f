// Child programs on the host: fork and exec with the DOS standard handles as the
// child's streams. One that takes the terminal leads a session of its own on a pty
// that the door relays to the sysop's terminal (or on the relayed pty of a sysop
// elsewhere), and a watcher process ends that session when the call ends, however the
// door ends. The end is a pidfd in the machine's poller, so waiting for it is an idle
// wait that keeps the lines pumped.
#pragma once
#include <sys/ioctl.h>
#include <termios.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pc/host_process.h"

namespace host {

class PosixProcesses : public pc::HostProcesses {
 public:
  uint16_t Start(const pc::ChildLaunch& launch, int& id) override;
  bool Ended(int id, pc::HostChildEnd& end) override;
  void HangUp(int id) override;
  // The host descriptors the lines use now; a child never gets one as a stream.
  void SetLineDescriptors(std::function<std::vector<int>()> lines) {
    lineDescriptors_ = std::move(lines);
  }
  // A pty's slave that a child taking the terminal gets as its terminal instead (a shell
  // relayed to a sysop elsewhere), -1 for none; term: that terminal's TERM, if known.
  void SetRelayTerminal(int slaveFd, const std::string& term = "") {
    relayTerminal_ = slaveFd;
    relayTerm_ = term;
  }

 private:
  // The sysop's terminal relayed to the pty of a child's session while it runs.
  struct TerminalRelay {
    int master = -1;
    termios saved{};
    winsize size{};
  };
  bool StartTerminalRelay(int& slave);
  void PumpTerminalRelay();
  void EndTerminalRelay();
  // Tells the watcher (started at the first call) of a session or the relay.
  void TellWatcher(char kind, int session);

  struct Child {
    int pid = -1;
    int pidfd = -1;
    bool foreground = false;
    bool ownPty = false;
    int64_t hungUpAt = -1;  // monotonic micros of the hang-up, -1 before
    bool killed = false;
    int fds[3] = {-1, -1, -1};
    int flags[3] = {-1, -1, -1};
  };
  std::map<int, Child> children_;
  std::function<std::vector<int>()> lineDescriptors_;
  int relayTerminal_ = -1;
  std::string relayTerm_;
  TerminalRelay relay_;
  int watcher_ = -1;  // the write end of the pipe to the watcher
};

PosixProcesses& TheHostProcesses();

}  // namespace host
