// The folder of the nodes' monitor sockets: VPC_MONITOR, else $XDG_RUNTIME_DIR/velkan,
// else /tmp/velkan-UID. The door makes it (mode 0700); the sysop's tools only look.
#pragma once
#include <sys/types.h>

#include <string>

namespace host {

struct MonitorFolder {
  std::string path;          // empty: nothing is published (VPC_MONITOR=off)
  bool groupShared = false;  // the group may use it (mode 2770): sockets get 0660
  gid_t group = 0;
  std::string missing;  // when refused because it is not there yet (and not made): its path
};

// The folder a VPC_MONITOR value (null or empty for the default) names. False with the
// reason when the value is not an absolute folder, or the folder is not safe to use: not
// a folder, a symlink, someone else's, or open to others. Someone else's group-shared
// folder is fine for a member of its group. With create, a missing folder is made (mode
// 0700).
bool FindMonitorFolder(const char* setting, bool create, MonitorFolder& folder, std::string* error);

// Whether a peer with these credentials may use the node's socket: its own user, root,
// or a member of a group-shared folder's group.
bool MonitorPeerAllowed(const MonitorFolder& folder, int fd, uid_t* uid);

// The socket's name for a node ("node1"), or for a second door on the node ("node1-PID").
std::string NodeSocketName(int node, int pid = 0);
// Reads such a name back; false for any other file name.
bool ParseNodeSocketName(const std::string& name, int& node, int& pid);

}  // namespace host
