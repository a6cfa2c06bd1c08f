// The client side of the node monitor, for the `velkan` tool and any program that links
// it: the monitor folder found by the door's own rule, the nodes listed (stale sockets
// cleaned), a connection that watches or attaches, its screen and status kept up to date,
// and keys sent by their tmux names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/key_decoder.h"
#include "host/monitor_folder.h"
#include "host/monitor_protocol.h"

namespace velkan_tool {

// The folder by the door's rule: VPC_MONITOR, $XDG_RUNTIME_DIR/velkan, /tmp/velkan-UID.
// An empty path with true: publishing is off. False with the reason when it is unsafe.
bool FindFolder(host::MonitorFolder& folder, std::string* error);

struct NodeInfo {
  std::string name;  // the socket's file name, "node1" or "node1-4242"
  std::string path;
  int node = 0;
  int pid = 0;            // from the status, else the listening process's, else the name's
  bool answering = true;  // false: it took the connection but said nothing in time
  std::string why;        // what the door said when it closed on the list (too many clients)
  host::monitor::StatusFields status;
};

// Every running node, in node order, all asked at once and each given at most timeoutMs.
// A socket no one listens on is removed when clean is set and is never listed; one that
// does not answer in time (a stopped or hung door) is listed with answering false. No
// folder yet is no node at all.
std::vector<NodeInfo> ListNodes(const std::string& folder, bool clean, std::string* error,
                                int timeoutMs = 1000);

// A status's "since" for the list: the time alone when the date is today's (YYYY-MM-DD),
// else date and time.
std::string SinceColumn(const std::string& since, const std::string& today);

// The socket a node argument names: "N" (nodeN, or the one nodeN-PID when only that is
// there), "nodeN", "nodeN-PID".
bool ResolveNode(const std::string& folder, const std::string& nodeName, std::string& path,
                 std::string* error);

// One connection to a node.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects and says hello; the door's welcome is read before it returns (at most
  // timeoutMs). rows, cols and term: this terminal, for a relayed shell. What came with
  // the welcome is kept for the first Poll.
  bool Connect(const std::string& path, host::monitor::Mode mode, std::string* error,
               int timeoutMs = 3000, uint16_t rows = 0, uint16_t cols = 0,
               const std::string& term = "");
  // The first half of Connect, for many connections at once: connected and hello sent,
  // without waiting (false with the reason, "stale" for a socket left behind).
  bool Begin(const std::string& path, host::monitor::Mode mode, std::string* error,
             uint16_t rows = 0, uint16_t cols = 0, const std::string& term = "");
  bool Welcomed() const { return welcomed_; }
  // The process listening on the socket (the door), from the kernel.
  int PeerPid() const { return peerPid_; }
  int Fd() const { return fd_; }
  bool Open() const { return fd_ >= 0; }

  // Waits at most timeoutMs (-1: as long as it takes, 0: not at all) for what the door
  // sends and takes it in. The messages taken are returned in order, already applied to
  // Screen() and Status(). An empty result with Open() false: the connection ended.
  std::vector<host::monitor::Message> Poll(int timeoutMs);

  const host::monitor::RemoteScreen& Screen() const { return screen_; }
  const host::monitor::StatusFields& Status() const { return status_; }
  // The mode the door granted, changed by a notice (keys taken over).
  host::monitor::Mode GrantedMode() const { return granted_; }
  const std::string& Notice() const { return notice_; }
  int Node() const { return node_; }
  int Pid() const { return pid_; }
  // The door's end: its ErrorLevel and reason, once it came.
  bool Ended() const { return ended_; }
  int ErrorLevel() const { return errorLevel_; }
  const std::string& EndReason() const { return endReason_; }
  // Why the door closed this connection (a refusal), when it said.
  const std::string& Goodbye() const { return goodbye_; }

  bool SendKeys(const std::vector<host::BiosKey>& keys);
  bool SendRaw(uint8_t kind, const std::string& payload);
  void Close();

 private:
  bool Write(const std::string& bytes);
  void Take(const host::monitor::Message& m);

  int fd_ = -1;
  int peerPid_ = 0;
  std::string in_;
  std::vector<host::monitor::Message> early_;  // taken while waiting for the welcome
  host::monitor::RemoteScreen screen_;
  host::monitor::StatusFields status_;
  host::monitor::Mode granted_ = host::monitor::kWatch;
  bool welcomed_ = false;
  std::string notice_, endReason_, goodbye_;
  int node_ = 0, pid_ = 0, errorLevel_ = 0;
  bool ended_ = false;
};

// A key named as tmux names it (F1..F12, Up, S-Up, M-c, C-a, PPage, S-IC, Enter, Escape,
// Space, BSpace, Tab, a single character) as the BIOS keys the door's key decoder makes of
// what a terminal sends for it. False with the reason for a name it does not know.
bool KeysOfName(const std::string& name, std::vector<host::BiosKey>& keys, std::string* error);
// Literal UTF-8 text as BIOS keys (a line end is Enter).
std::vector<host::BiosKey> KeysOfText(const std::string& text);

}  // namespace velkan_tool
