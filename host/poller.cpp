#include "host/poller.h"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace host {

namespace {
std::vector<pollfd> fds;
}

void Poller::Add(int fd, bool wantWrite) {
  for (auto& p : fds)
    if (p.fd == fd) {
      p.events = short(POLLIN | (wantWrite ? POLLOUT : 0));
      return;
    }
  fds.push_back(pollfd{fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0});
}

void Poller::Remove(int fd) {
  fds.erase(std::remove_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; }),
            fds.end());
}

void Poller::SetWantWrite(int fd, bool wantWrite) {
  for (auto& p : fds)
    if (p.fd == fd) p.events = short(POLLIN | (wantWrite ? POLLOUT : 0));
}

void Poller::WaitForInput(int64_t maxMicros) {
  int ms = int((maxMicros + 999) / 1000);
  if (ms < 0) ms = 0;
  if (ms > 1000) ms = 1000;
  // Descriptors in error or hung up stay "ready"; the pumps notice and stop watching.
  poll(fds.data(), fds.size(), ms);
}

Poller& ThePoller() {
  static Poller p;
  return p;
}

}  // namespace host
