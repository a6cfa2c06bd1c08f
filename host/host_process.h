// Child programs on the host: fork and exec with the DOS standard handles as the
// child's streams, in its own process group with the terminal's foreground when it
// takes the terminal; its end is a pidfd in the machine's poller, so waiting for it is
// an idle wait that keeps the lines pumped.
#pragma once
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
  struct Child {
    int pid = -1;
    int pidfd = -1;
    bool foreground = false;
    int64_t hungUpAt = -1;  // monotonic micros of the hang-up, -1 before
    bool killed = false;
    int fds[3] = {-1, -1, -1};
    int flags[3] = {-1, -1, -1};
  };
  std::map<int, Child> children_;
  std::function<std::vector<int>()> lineDescriptors_;
  int relayTerminal_ = -1;
  std::string relayTerm_;
};

PosixProcesses& TheHostProcesses();

}  // namespace host
