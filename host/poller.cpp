/*
 * Keeps one process-wide set of watched descriptors and puts the idle machine to sleep on them.
 * WaitForInput lets the listeners flush, then blocks in ppoll, which leaves its findings in each
 * entry's revents; TakeReady hands them out afterwards, one descriptor at a time. Both lists are
 * file-level, so they are shared by whatever Poller is used, and no lock guards them.
 */
#include "host/poller.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "host/host_clock.h"

namespace host {

namespace {
std::vector<pollfd> fds;
std::vector<WaitListener*> listeners;
}  // namespace

void Poller::AddListener(WaitListener* l) {
  if (std::find(listeners.begin(), listeners.end(), l) == listeners.end()) listeners.push_back(l);
}

void Poller::RemoveListener(WaitListener* l) {
  listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
}

void Poller::Add(int fd, bool wantWrite) {
  for (auto& p : fds)
    if (p.fd == fd) {
      // A descriptor has one entry at most: adding it again replaces what it waits for.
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

bool Poller::TakeReady(int fd) {
  for (auto& p : fds)
    if (p.fd == fd) {
      bool ready = p.revents != 0;
      p.revents = 0;
      return ready;
    }
  return false;
}

void Poller::WaitForInput(int64_t maxMicros) {
  // Indexing stays valid if a BeforeWait call adds a listener and the vector reallocates.
  for (size_t i = 0; i < listeners.size(); ++i) listeners[i]->BeforeWait();
  // Microseconds, not milliseconds: a 9600-baud character takes about one.
  if (maxMicros < 0) maxMicros = 0;
  if (maxMicros > 1000000) maxMicros = 1000000;
  // 1500 microseconds become 0 s and 1500000 ns.
  timespec t{time_t(maxMicros / 1000000), long(maxMicros % 1000000) * 1000};
  // Descriptors in error or hung up stay "ready"; the pumps notice and stop watching.
  ppoll(fds.data(), fds.size(), &t, nullptr);
  TheRealClock().Invalidate();
}

Poller& ThePoller() {
  static Poller p;
  return p;
}

}  // namespace host
