#include "host/other_nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/cp437.h"
#include "host/host_clock.h"
#include "host/monitor_folder.h"
#include "host/monitor_protocol.h"
#include "pc/other_nodes.h"

namespace host {

namespace {

using namespace host::monitor;

// A node that does not answer within this is left out of the list.
constexpr int64_t kAnswerMicros = 1500 * 1000;

int ConnectWithoutWaiting(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

void SetText(pc::NodeText& t, const std::string& utf8) {
  // Back to the PC's characters; what CP437 lacks becomes "?".
  std::string cp;
  for (size_t i = 0; i < utf8.size();) {
    uint8_t b = uint8_t(utf8[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t u = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < utf8.size(); ++k) u = (u << 6) | (uint8_t(utf8[i + k]) & 0x3F);
    i += size_t(n);
    int c = Cp437OfUnicode(u);
    cp += c < 0 ? '?' : char(c);
  }
  t.Set(reinterpret_cast<const uint8_t*>(cp.data()), cp.size());
}

// "YYYY-MM-DD HH:MM:SS" in local time, as the status gives it, to local calendar micros.
int64_t SinceMicros(const std::string& text) {
  tm t{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 0;
  return int64_t(timegm(&t)) * 1000000;
}

struct Asked {
  int fd = -1;
  std::string in;
  bool answered = false;
  pc::OtherNode node;
};

class MonitorNodes : public pc::OtherNodesSource {
 public:
  explicit MonitorNodes(std::string own) : own_(std::move(own)) {}

  void StartQuery() override {
    Drop();
    answers_.clear();
    std::string folder = own_.substr(0, own_.rfind('/'));
    until_ = MonotonicMicros() + kAnswerMicros;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      int node = 0, pid = 0;
      std::string path = folder + "/" + e->d_name;
      if (!ParseNodeSocketName(e->d_name, node, pid) || path == own_) continue;
      Asked a;
      a.fd = ConnectWithoutWaiting(path);
      if (a.fd < 0) continue;
      a.node.node = uint8_t(node);
      std::string hello;
      hello += char(kVersion);
      hello += char(kQuery);
      PutU16(hello, 0);
      PutU16(hello, 0);
      std::string frame;
      AppendMessage(frame, kHello, hello);
      // A fresh local socket takes a few bytes at once; one that does not is left out.
      if (send(a.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
        close(a.fd);
        continue;
      }
      asked_.push_back(std::move(a));
    }
    closedir(d);
  }

  bool QueryDone() override {
    bool waiting = false;
    for (Asked& a : asked_) {
      if (a.fd < 0) continue;
      Take(a);
      if (a.fd >= 0) waiting = true;
    }
    if (waiting && MonotonicMicros() < until_) return false;
    Drop();
    return true;
  }

  int Answers(pc::OtherNode* nodes, int max) override {
    std::sort(answers_.begin(), answers_.end(),
              [](const pc::OtherNode& a, const pc::OtherNode& b) { return a.node < b.node; });
    int n = 0;
    for (const pc::OtherNode& a : answers_)
      if (n < max) nodes[n++] = a;
    return n;
  }

 private:
  void Take(Asked& a) {
    char buf[8192];
    bool closed = false;
    for (;;) {
      ssize_t n = recv(a.fd, buf, sizeof buf, 0);
      if (n > 0) {
        a.in.append(buf, size_t(n));
      } else {
        closed = n == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
    }
    Message m;
    while (TakeMessage(a.in, m) > 0) {
      if (m.kind != kStatus) continue;
      StatusFields f = DecodeStatus(m.payload);
      SetText(a.node.callerName, StatusValue(f, "caller"));
      SetText(a.node.activity, StatusValue(f, "activity"));
      a.node.activitySince = SinceMicros(StatusValue(f, "since"));
      a.answered = true;
      Finish(a);
      return;
    }
    if (closed) Finish(a);
  }

  void Finish(Asked& a) {
    if (a.answered) answers_.push_back(a.node);
    close(a.fd);
    a.fd = -1;
  }

  void Drop() {
    for (Asked& a : asked_)
      if (a.fd >= 0) close(a.fd);
    asked_.clear();
  }

  std::string own_;
  int64_t until_ = 0;
  std::vector<Asked> asked_;
  std::vector<pc::OtherNode> answers_;
};

}  // namespace

void StartOtherNodes(const std::string& ownSocket) {
  static MonitorNodes* nodes = nullptr;
  pc::SetOtherNodesSource(nullptr);
  delete nodes;
  nodes = nullptr;
  if (ownSocket.empty()) return;
  nodes = new MonitorNodes(ownSocket);
  pc::SetOtherNodesSource(nodes);
}

}  // namespace host
