#include "tools/bbsbridge/write_back.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bbsbridge {
namespace {

constexpr char kTempMark[] = ".bbsbridge-";

std::string Folder(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}
std::string Name(const std::string& file) {
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// "." NAME ".bbsbridge-" PID: hidden from the BBS's own listings, and the PID tells a
// later bridge whether its maker is still alive.
std::string TempName(const std::string& target, pid_t pid) {
  return Folder(target) + "/." + Name(target) + kTempMark + std::to_string(pid);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// The room for the whole text, or the reason there is none (posix_fallocate returns
// its error rather than setting errno).
int Reserve(int fd, size_t size) {
  if (size == 0) return 0;
  int err = posix_fallocate(fd, 0, off_t(size));
  return err;
}

// A folder entry is only on disk once the folder itself is synced.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

enum class Try { kDone, kFailed, kUseInPlace };

Try Replace(const std::string& target, const struct stat& st, const std::string& bytes,
            const std::string& shown, std::string* error) {
  std::string tmp = TempName(target, getpid());
  unlink(tmp.c_str());  // a file of this PID's is a dead bridge's
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A folder the bridge may not write in still leaves the file itself.
    if (errno == EACCES || errno == EPERM) return Try::kUseInPlace;
    *error = shown + ": cannot write back (a new file beside it): " + std::strerror(errno);
    return Try::kFailed;
  }
  auto abandon = [&](Try how, const char* what, int err) {
    close(fd);
    unlink(tmp.c_str());
    if (how == Try::kFailed)
      *error = shown + ": cannot write back (" + what + "): " + std::strerror(err);
    return how;
  };
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0)
    return abandon(Try::kUseInPlace, "", 0);  // a replacement would change its owner
  if (fchmod(fd, st.st_mode & 07777) != 0) return abandon(Try::kFailed, "its mode", errno);
  if (int err = Reserve(fd, bytes.size())) return abandon(Try::kFailed, "reserving its size", err);
  if (!WriteAll(fd, bytes)) return abandon(Try::kFailed, "writing", errno);
  if (fsync(fd) != 0) return abandon(Try::kFailed, "syncing", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    *error = shown + ": cannot write back (closing): " + std::strerror(err);
    return Try::kFailed;
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    *error = shown + ": cannot write back (renaming into place): " + std::strerror(err);
    return Try::kFailed;
  }
  SyncFolder(Folder(target));
  return Try::kDone;
}

Rewrite InPlace(const std::string& target, const std::string& bytes, const std::string& shown,
                std::string* error) {
  // Read and write: where the file system cannot reserve, the C library does it by
  // writing, and reads first so as to keep what is there.
  int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = shown + ": cannot write back: " + std::strerror(errno);
    return Rewrite::kFailed;
  }
  if (int err = Reserve(fd, bytes.size())) {
    close(fd);
    *error = shown + ": cannot write back (reserving its size): " + std::strerror(err);
    return Rewrite::kFailed;
  }
  bool ok = WriteAll(fd, bytes) && ftruncate(fd, off_t(bytes.size())) == 0 && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return Rewrite::kInPlace;
  *error = shown + ": write-back failed part way, the file may be damaged: " + std::strerror(err);
  return Rewrite::kDamaged;
}

}  // namespace

Rewrite RewriteDropFile(const std::string& path, const std::string& bytes, std::string* error) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) {
    *error = path + ": cannot write back: " + std::strerror(errno);
    return Rewrite::kFailed;
  }
  std::string target = real;
  std::free(real);
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    *error = path + ": cannot write back: " + std::strerror(errno);
    return Rewrite::kFailed;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    Try t = Replace(target, st, bytes, path, error);
    if (t == Try::kDone) return Rewrite::kReplaced;
    if (t == Try::kFailed) return Rewrite::kFailed;
  }
  return InPlace(target, bytes, path, error);
}

void RemoveStaleRewrites(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return;
  std::string target = real;
  std::free(real);
  std::string prefix = "." + Name(target) + kTempMark;
  std::string folder = Folder(target);
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end) continue;
    if (kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;  // its bridge still runs
    unlinkat(dirfd(d), name.c_str(), 0);
  }
  closedir(d);
}

}  // namespace bbsbridge
