// `velkan web` for tests: the built program started on a free loopback port with a config
// folder of its own, and plain HTTP requests to it over a real socket.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ":";
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    size_t end = head.find("\r\n", from);
    std::string v = head.substr(from, end - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

// Connects to 127.0.0.1:port and sends a whole request; -1 when it cannot.
inline int SendHttp(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return fd;
}

// Reads the answer until the server closes (the requests ask it to), bounded in time.
inline HttpReply ReadHttp(int fd, int timeoutMs = 10000) {
  HttpReply r;
  if (fd < 0) return r;
  std::string all;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  return r;
}

// One request: METHOD path with extra header lines ("Cookie: a=b\r\n") and a form body.
inline std::string HttpRequest(int port, const std::string& method, const std::string& path,
                               const std::string& headers = "", const std::string& body = "") {
  // A WebSocket's request names its own Connection header.
  bool upgrade = headers.find("Upgrade: websocket") != std::string::npos;
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n" + (upgrade ? "" : "Connection: close\r\n") + headers;
  if (method == "POST")
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

inline HttpReply Http(int port, const std::string& method, const std::string& path,
                      const std::string& headers = "", const std::string& body = "") {
  return ReadHttp(SendHttp(port, HttpRequest(port, method, path, headers, body)));
}

// The built `velkan web`, its token made in a config folder of the test's own.
class VelkanWeb {
 public:
  VelkanWeb() {
    char tmpl[] = "/tmp/velkan_web_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~VelkanWeb() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  VelkanWeb(const VelkanWeb&) = delete;
  VelkanWeb& operator=(const VelkanWeb&) = delete;

  // Starts it with these arguments after "web" and these NAME=value settings; waits until
  // it says where it listens. False (with its messages in Errors()) when it did not.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
      // A monitor folder of its own, empty, unless the test names one: never the doors
      // that other tests run at the same time.
      std::string monitor = dir_ + "/monitor";
      mkdir(monitor.c_str(), 0700);
      setenv("VPC_MONITOR", monitor.c_str(), 1);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<const char*> argv{VELKAN_BINARY_DIR "/velkan", "web"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    firstLine_ = line;
    size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
      // It ended, or it serves somewhere the tests do not connect to.
      Stop();
      return false;
    }
    port_ = std::atoi(line.c_str() + at + 10);
    std::ifstream t(TokenFile());
    std::getline(t, token_);
    return true;
  }

  // Sends SIGTERM and waits; its exit code.
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exitCode_;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  int exitCode() const { return exitCode_; }
  const std::string& token() const { return token_; }
  const std::string& firstLine() const { return firstLine_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The header a signed-in page sends with its API calls.
  std::string Auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  // The headers of a page's WebSocket, with this token and this Origin.
  std::string WebSocketHeaders(const std::string& token, const std::string& origin) const {
    return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: velkan, "
           "velkan-token." +
           token + "\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n");
  }
  std::string TokenFile() const { return dir_ + "/config/velkan/web-token"; }
  std::string Errors() const {
    std::ifstream in(dir_ + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = -1;
  std::string token_;
  std::string firstLine_;
};

}  // namespace testsupport
