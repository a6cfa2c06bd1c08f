#include "host/lines/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "host/lines/socket_line.h"
#include "host/poller.h"

namespace host {

namespace {

class TcpCall : public pc::OutgoingCall {
 public:
  explicit TcpCall(pc::CallProgress failed) : progress_(failed) {}
  explicit TcpCall(int connectingFd) : fd_(connectingFd) { ThePoller().Add(fd_, true); }
  ~TcpCall() override { Abandon(); }

  void Pump() override {
    if (line_) {
      line_->Pump();
      return;
    }
    if (fd_ < 0) return;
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
      // Someone is there but will not take the call: that is a busy line.
      progress_ = err == ECONNREFUSED ? pc::CallProgress::kBusy : pc::CallProgress::kNoAnswer;
      return;
    }
    line_ = std::make_unique<SocketLine>(fd_, false);
    fd_ = -1;
    progress_ = pc::CallProgress::kConnected;
  }

  pc::CallProgress Progress() override { return progress_; }
  pc::Line* Connection() override { return line_.get(); }

 private:
  void Abandon() {
    if (fd_ < 0) return;
    ThePoller().Remove(fd_);
    close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(hostName.c_str(), service.c_str(), &hints, &res) != 0 || !res)
    return std::make_unique<TcpCall>(pc::CallProgress::kNoDialTone);
  int fd =
      socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return std::make_unique<TcpCall>(pc::CallProgress::kNoDialTone);
  }
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  freeaddrinfo(res);
  if (rc != 0 && err != EINPROGRESS) {
    close(fd);
    return std::make_unique<TcpCall>(err == ECONNREFUSED ? pc::CallProgress::kBusy
                                                         : pc::CallProgress::kNoAnswer);
  }
  return std::make_unique<TcpCall>(fd);
}

TcpDialer& TheTcpDialer() {
  static TcpDialer dialer;
  return dialer;
}

}  // namespace host
