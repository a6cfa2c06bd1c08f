#include "host/lines/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "host/lines/socket_line.h"
#include "host/poller.h"

namespace host {

namespace {

NameLookup nameLookup = getaddrinfo;

// An address as the resolver child passes it up the pipe: its length, then the bytes.
struct Address {
  int family = 0;
  socklen_t length = 0;
  sockaddr_storage bytes{};
};

std::vector<Address> AddressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    x.family = a->ai_family;
    x.length = a->ai_addrlen;
    std::memcpy(&x.bytes, a->ai_addr, a->ai_addrlen);
    out.push_back(x);
  }
  return out;
}

addrinfo StreamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

// The child's whole life: the lookup, its addresses up the pipe, the end. It keeps no
// descriptor of the door's (a caller's socket must close when the door closes it),
// none of its signal handlers, and dies with the door.
[[noreturn]] void ResolverChild(int out, const std::string& name, const std::string& service) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (out != 3) {
    dup2(out, 3);
    out = 3;
  }
  close_range(0, 2, 0);
  close_range(4, ~0U, 0);
  addrinfo hints = StreamHints(0);
  addrinfo* res = nullptr;
  if (nameLookup(name.c_str(), service.c_str(), &hints, &res) != 0 || !res) _exit(1);
  for (const Address& a : AddressesOf(res)) {
    uint8_t head[2] = {uint8_t(a.family == AF_INET6 ? 6 : 4), uint8_t(a.length)};
    if (write(out, head, 2) != 2 || write(out, &a.bytes, a.length) != ssize_t(a.length)) _exit(1);
  }
  _exit(0);
}

class TcpCall : public pc::OutgoingCall {
 public:
  explicit TcpCall(pc::CallProgress failed) : progress_(failed) {}
  // A numeric address: the connect starts at once.
  explicit TcpCall(std::vector<Address> addresses) : addresses_(std::move(addresses)) {
    ConnectNext();
  }
  // A name: a child looks it up while the machine runs on.
  TcpCall(const std::string& name, const std::string& service) { StartLookup(name, service); }
  ~TcpCall() override {
    StopLookup();
    CloseConnecting();
  }

  void Pump() override {
    if (line_) {
      line_->Pump();
      return;
    }
    if (pipe_ >= 0) ReadLookup();
    if (fd_ >= 0) CheckConnect();
  }

  pc::CallProgress Progress() override { return progress_; }
  pc::Line* Connection() override { return line_.get(); }

 private:
  void StartLookup(const std::string& name, const std::string& service) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      progress_ = pc::CallProgress::kNoDialTone;
      return;
    }
    pid_t pid = fork();
    if (pid == 0) ResolverChild(p[1], name, service);
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      progress_ = pc::CallProgress::kNoDialTone;
      return;
    }
    child_ = pid;
    pipe_ = p[0];
    fcntl(pipe_, F_SETFL, fcntl(pipe_, F_GETFL) | O_NONBLOCK);
    ThePoller().Add(pipe_);
  }

  void ReadLookup() {
    uint8_t buf[512];
    for (;;) {
      ssize_t n = read(pipe_, buf, sizeof buf);
      if (n > 0) {
        answer_.insert(answer_.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      break;  // the child is done
    }
    StopLookup();
    for (size_t i = 0; i + 2 <= answer_.size();) {
      Address a;
      a.family = answer_[i] == 6 ? AF_INET6 : AF_INET;
      a.length = answer_[i + 1];
      if (a.length > sizeof a.bytes || i + 2 + a.length > answer_.size()) break;
      std::memcpy(&a.bytes, &answer_[i + 2], a.length);
      addresses_.push_back(a);
      i += 2 + a.length;
    }
    if (addresses_.empty()) {
      progress_ = pc::CallProgress::kNoDialTone;
      return;
    }
    ConnectNext();
  }

  void StopLookup() {
    if (pipe_ >= 0) {
      ThePoller().Remove(pipe_);
      close(pipe_);
      pipe_ = -1;
    }
    if (child_ > 0) {
      // Done or abandoned: either way it goes now, and is not left a zombie.
      kill(child_, SIGKILL);
      while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      child_ = -1;
    }
  }

  // Each address in turn until one answers: "localhost" may be ::1 first while the
  // far end listens on 127.0.0.1 only.
  void ConnectNext() {
    while (next_ < addresses_.size()) {
      const Address& a = addresses_[next_++];
      int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError_ = errno;
        continue;
      }
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a.bytes), a.length) == 0 ||
          errno == EINPROGRESS) {
        fd_ = fd;
        ThePoller().Add(fd_, true);
        return;
      }
      lastError_ = errno;
      close(fd);
    }
    // Someone is there but will not take the call: that is a busy line.
    progress_ = lastError_ == ECONNREFUSED ? pc::CallProgress::kBusy : pc::CallProgress::kNoAnswer;
  }

  void CheckConnect() {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return;
    ThePoller().Remove(fd_);
    if (err != 0) {
      close(fd_);
      fd_ = -1;
      lastError_ = err;
      ConnectNext();
      return;
    }
    line_ = std::make_unique<SocketLine>(fd_, false);
    fd_ = -1;
    progress_ = pc::CallProgress::kConnected;
  }

  void CloseConnecting() {
    if (fd_ < 0) return;
    ThePoller().Remove(fd_);
    close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  int pipe_ = -1;
  pid_t child_ = -1;
  std::vector<uint8_t> answer_;
  std::vector<Address> addresses_;
  size_t next_ = 0;
  int lastError_ = 0;
  pc::CallProgress progress_ = pc::CallProgress::kDialling;
  std::unique_ptr<SocketLine> line_;
};

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool ParseDialNumber(const std::string& number, std::string* host, int* port) {
  std::string portText;
  if (!number.empty() && number[0] == '[') {
    size_t close = number.find("]:");
    if (close == std::string::npos) return false;
    *host = number.substr(1, close - 1);
    portText = number.substr(close + 2);
  } else if (size_t colon = number.rfind(':'); colon != std::string::npos) {
    *host = number.substr(0, colon);
    portText = number.substr(colon + 1);
  } else {
    *host = "127.0.0.1";
    for (char c : number)
      if (c != '-' && c != ' ' && c != '(' && c != ')') portText += c;
  }
  if (host->empty() || !AllDigits(portText)) return false;
  *port = std::stoi(portText);
  return *port >= 1 && *port <= 65535;
}

std::unique_ptr<pc::OutgoingCall> TcpDialer::Dial(const std::string& number) {
  std::string hostName;
  int port = 0;
  if (!ParseDialNumber(number, &hostName, &port))
    return std::make_unique<TcpCall>(pc::CallProgress::kNoAnswer);
  std::string service = std::to_string(port);
  // An address needs no lookup; a name's may take seconds, which the machine must not
  // stand still for.
  addrinfo hints = StreamHints(AI_NUMERICHOST);
  addrinfo* res = nullptr;
  if (getaddrinfo(hostName.c_str(), service.c_str(), &hints, &res) == 0 && res) {
    std::vector<Address> addresses = AddressesOf(res);
    freeaddrinfo(res);
    return std::make_unique<TcpCall>(std::move(addresses));
  }
  return std::make_unique<TcpCall>(hostName, service);
}

void SetNameLookup(NameLookup lookup) {
  nameLookup = lookup ? lookup : getaddrinfo;
}

TcpDialer& TheTcpDialer() {
  static TcpDialer dialer;
  return dialer;
}

}  // namespace host
