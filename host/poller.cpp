#include "host/poller.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "host/host_clock.h"

namespace host {

namespace {
struct Watch {
  bool read = true;
  bool write = false;
};
std::vector<pollfd> fds;
std::vector<Watch> watches;  // beside fds, entry for entry
std::vector<WaitListener*> listeners;
uint64_t waits = 0;

short EventsOf(const Watch& w) {
  return short((w.read ? POLLIN | POLLRDHUP : 0) | (w.write ? POLLOUT : 0));
}

int IndexOf(int fd) {
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].fd == fd) return int(i);
  return -1;
}
}  // namespace

void Poller::AddListener(WaitListener* l) {
  if (std::find(listeners.begin(), listeners.end(), l) == listeners.end()) listeners.push_back(l);
}

void Poller::RemoveListener(WaitListener* l) {
  listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
}

void Poller::Add(int fd, bool wantWrite) {
  int i = IndexOf(fd);
  if (i < 0) {
    fds.push_back(pollfd{fd, 0, 0});
    watches.push_back(Watch{});
    i = int(fds.size()) - 1;
  }
  watches[size_t(i)].write = wantWrite;
  fds[size_t(i)].events = EventsOf(watches[size_t(i)]);
}

void Poller::Remove(int fd) {
  int i = IndexOf(fd);
  if (i < 0) return;
  fds.erase(fds.begin() + i);
  watches.erase(watches.begin() + i);
}

void Poller::SetWantWrite(int fd, bool wantWrite) {
  int i = IndexOf(fd);
  if (i < 0) return;
  watches[size_t(i)].write = wantWrite;
  fds[size_t(i)].events = EventsOf(watches[size_t(i)]);
}

void Poller::SetWantRead(int fd, bool wantRead) {
  int i = IndexOf(fd);
  if (i < 0) return;
  watches[size_t(i)].read = wantRead;
  fds[size_t(i)].events = EventsOf(watches[size_t(i)]);
}

uint64_t Poller::Waits() const {
  return waits;
}

bool Poller::TakeReady(int fd) {
  int i = IndexOf(fd);
  if (i < 0) return false;
  bool ready = fds[size_t(i)].revents != 0;
  fds[size_t(i)].revents = 0;
  return ready;
}

void Poller::WaitForInput(int64_t maxMicros) {
  for (size_t i = 0; i < listeners.size(); ++i) listeners[i]->BeforeWait();
  // Microseconds, not milliseconds: a 9600-baud character takes about one.
  if (maxMicros < 0) maxMicros = 0;
  // The longest sleep: a signal that comes just before the wait begins is seen by then.
  if (maxMicros > 1000000) maxMicros = 1000000;
  timespec t{time_t(maxMicros / 1000000), long(maxMicros % 1000000) * 1000};
  // Descriptors in error or hung up stay "ready"; the pumps notice and stop watching.
  ppoll(fds.data(), fds.size(), &t, nullptr);
  ++waits;
  TheRealClock().Invalidate();
}

Poller& ThePoller() {
  static Poller p;
  return p;
}

}  // namespace host
