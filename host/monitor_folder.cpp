/*
 * Chooses the folder that holds the nodes' sockets, decides who may use them, and builds and reads
 * the socket names. FindMonitorFolder fills a MonitorFolder, and MonitorPeerAllowed later judges a
 * connected descriptor by its groupShared and group, so the folder must be found first.
 * NodeSocketName and ParseNodeSocketName are two halves of one format and have to change together.
 * No state is kept here between calls.
 */
#include "host/monitor_folder.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace host {

namespace {

bool Refuse(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Whether this process is in the group, as its own or a supplementary one.
bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(size_t(n) + 1);
  n = getgroups(int(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[size_t(i)] == group) return true;
  return false;
}

}  // namespace

bool FindMonitorFolder(const char* setting, bool create, MonitorFolder& folder,
                       std::string* error) {
  folder = MonitorFolder{};
  std::string path;
  bool chosen = setting && *setting;
  if (chosen) {
    // Succeeds with folder.path still empty, so a caller has to test the path as well as the
    // result.
    if (std::strcmp(setting, "off") == 0) return true;
    path = setting;
    if (path[0] != '/')
      return Refuse(error, "VPC_MONITOR: \"" + path + "\" is not an absolute folder (or off)");
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    path = std::string(run) + "/velkan";
  } else {
    path = "/tmp/velkan-" + std::to_string(geteuid());
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and the symlink test below could
  // never match.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) folder.missing = path;
    if (errno != ENOENT || !create)
      return Refuse(error, "monitor folder " + path + ": " + std::strerror(errno));
    // EEXIST is accepted because another process may make the folder after the first lstat. The
    // second lstat then puts whatever is there through the same checks.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return Refuse(error, "monitor folder " + path + ": " + std::strerror(errno));
    if (lstat(path.c_str(), &st) != 0)
      return Refuse(error, "monitor folder " + path + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Refuse(error, "monitor folder " + path + " is a symlink");
  if (!S_ISDIR(st.st_mode)) return Refuse(error, "monitor folder " + path + " is not a folder");
  bool shared = (st.st_mode & S_IRWXG) != 0;
  // The same rule for the doors and the tools: the folder is this user's, or it is
  // group-shared and either root made it (named by VPC_MONITOR) or this user is in its
  // group (a folder made for the sysops' group by its door user, a service's runtime
  // folder). Root's tools may look into any door's folder.
  bool rootLooks = geteuid() == 0 && !create;
  bool ours = st.st_uid == geteuid() || (shared && chosen && st.st_uid == 0) ||
              (shared && InGroup(st.st_gid)) || rootLooks;
  if (!ours) return Refuse(error, "monitor folder " + path + " belongs to another user");
  // Applies to the user's own folder and to root's look too: mode 0755 is refused, 0750 passes as
  // shared.
  if (st.st_mode & S_IRWXO) return Refuse(error, "monitor folder " + path + " is open to others");
  folder.path = path;
  folder.groupShared = shared;
  folder.group = st.st_gid;
  return true;
}

bool MonitorPeerAllowed(const MonitorFolder& folder, int fd, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // Set before the decision, so the caller learns the uid of a refused peer too.
  if (uid) *uid = cred.uid;
  if (cred.uid == geteuid() || cred.uid == 0) return true;
  if (!folder.groupShared) return false;
  if (cred.gid == folder.group) return true;
  std::vector<gid_t> groups(64);
  socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) {
    if (errno != ERANGE) return false;
    // On ERANGE the kernel has put the needed size in glen, in bytes: 100 groups give 400, so 101
    // entries.
    groups.resize(glen / sizeof(gid_t) + 1);
    glen = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) != 0) return false;
  }
  for (size_t i = 0; i < glen / sizeof(gid_t); ++i)
    if (groups[i] == folder.group) return true;
  return false;
}

std::string NodeSocketName(int node, int pid) {
  std::string name = "node" + std::to_string(node);
  if (pid > 0) name += "-" + std::to_string(pid);
  return name;
}

bool ParseNodeSocketName(const std::string& name, int& node, int& pid) {
  if (name.compare(0, 4, "node") != 0) return false;
  size_t at = 4;
  // Reads at most nine digits, which always fit an int. A tenth stays unread and fails the checks
  // below, as in "node1234567890".
  auto number = [&](int& out) {
    size_t start = at;
    long v = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - start < 9)
      v = v * 10 + (name[at++] - '0');
    out = int(v);
    return at > start;
  };
  pid = 0;
  if (!number(node)) return false;
  if (at == name.size()) return true;
  // "node2-417" gives node 2 and pid 417; "node2-" and "node2-0" are refused, though node is
  // already written by then.
  if (name[at++] != '-' || !number(pid) || pid == 0) return false;
  return at == name.size();
}

}  // namespace host
