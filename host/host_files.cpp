#include "host/host_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cctype>

namespace host {

namespace {

// Sharing marks live far beyond any data a DOS program can reach with a 32-bit
// file pointer, so record locks and data never meet them.
constexpr off_t kMarkBase = off_t(0x7FFFFFFF00000000LL);
constexpr off_t kMarkReads = kMarkBase + 0;
constexpr off_t kMarkWrites = kMarkBase + 1;
constexpr off_t kMarkDenyRead = kMarkBase + 2;
constexpr off_t kMarkDenyWrite = kMarkBase + 3;
// Held on a scratch file while the program that made it lives.
constexpr off_t kMarkInUse = kMarkBase + 4;

// Read from the coarse clock the file system stamps files with: a file made after it is
// never older, even within the same clock step.
timespec ProcessStart() {
  static const timespec start = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
  }();
  return start;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int64_t LocalMicrosOf(const timespec& ts) {
  tm local;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  return (int64_t(secs) + local.tm_gmtoff) * 1000000 + ts.tv_nsec / 1000;
}

void FillInfo(const struct stat& st, pc::HostFileInfo& info) {
  info.isDir = S_ISDIR(st.st_mode);
  info.readOnly = (st.st_mode & S_IWUSR) == 0;
  info.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(st.st_size);
  info.modifiedLocalMicros = LocalMicrosOf(st.st_mtim);
}

// True when another open description holds a lock on the mark byte.
bool OthersHold(int fd, off_t mark) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = mark;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool Publish(int fd, off_t mark) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = mark;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// 0, or the DOS error of a guard that could not be had.
uint16_t TakeGuard(int fd, bool shared) {
  constexpr int kTries = 20;
  constexpr long kPauseNanos = 500 * 1000;
  for (int i = 0; i < kTries; ++i) {
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return 0x1F;
    timespec pause{0, kPauseNanos};
    nanosleep(&pause, nullptr);
  }
  return 0x20;
}

}  // namespace

uint16_t DosErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return 0x02;
    case ENOTDIR:
      return 0x03;
    case EMFILE:
    case ENFILE:
      return 0x04;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENOTEMPTY:
    case EBUSY:
      return 0x05;
    case EBADF:
      return 0x06;
    case EEXIST:
      return 0x50;
    case ENAMETOOLONG:
      return 0x03;
    case EAGAIN:
      return 0x21;
    default:
      return 0x1F;  // general failure
  }
}

uint16_t PosixFiles::Resolve(const std::string& root, const std::vector<std::string>& parts,
                             std::string& hostPath) {
  std::string path = root.empty() ? "/" : root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = parts[i];
    bool last = i + 1 == parts.size();
    std::string found;
    struct stat st;
    if (lstat(Join(path, want).c_str(), &st) == 0) {
      found = want;
    } else if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (SameNoCase(e->d_name, want)) {
          found = e->d_name;
          break;
        }
      }
      closedir(d);
    } else {
      return 0x03;
    }
    if (found.empty()) {
      if (!last) return 0x03;
      found = want;
    }
    path = Join(path, found);
    if (!last) {
      if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0x03;
    }
  }
  hostPath = path;
  return 0;
}

uint16_t PosixFiles::Info(const std::string& path, pc::HostFileInfo& info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  FillInfo(st, info);
  return 0;
}

uint16_t PosixFiles::List(const std::string& dir, std::vector<pc::HostDirEntry>& entries) {
  entries.clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT || errno == ENOTDIR ? 0x03 : DosErrorFromErrno(errno);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat(Join(dir, name).c_str(), &st) != 0) continue;
    pc::HostDirEntry entry;
    entry.name = name;
    FillInfo(st, entry.info);
    entries.push_back(entry);
  }
  closedir(d);
  return 0;
}

std::string PosixFiles::CurrentFolder() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return "/";
  return buf;
}

uint16_t PosixFiles::Open(const std::string& path, pc::HostAccess access, pc::HostCreate how,
                          bool readOnlyAttr, int& fd) {
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case pc::HostAccess::kRead:
      flags |= O_RDONLY;
      break;
    case pc::HostAccess::kWrite:
      flags |= O_WRONLY;
      break;
    case pc::HostAccess::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  if (how == pc::HostCreate::kCreateOrTruncate) flags |= O_CREAT | O_TRUNC;
  if (how == pc::HostCreate::kCreateNew) flags |= O_CREAT | O_EXCL;
  if (how == pc::HostCreate::kCreateOrOpen) flags |= O_CREAT;
  bool scratch = how == pc::HostCreate::kCreateScratch;
  if (scratch) flags |= O_CREAT | O_EXCL;
  int f = ::open(path.c_str(), flags, scratch ? 0600 : readOnlyAttr ? 0444 : 0666);
  if (f < 0) return DosErrorFromErrno(errno);
  if (scratch) {
    int mark = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (mark >= 0 && !Publish(mark, kMarkInUse)) {
      ::close(mark);
      mark = -1;
    }
    if (mark >= 0) scratchMarks_[path] = mark;
  }
  struct stat st;
  if (fstat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(f);
    return 0x05;
  }
  if (access == pc::HostAccess::kWrite) {
    int lf = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    lockFdOf_[f] = lf;  // -1 when unreadable: such an open publishes no marks
  }
  fd = f;
  return 0;
}

int PosixFiles::LockFd(int fd) const {
  auto it = lockFdOf_.find(fd);
  return it == lockFdOf_.end() ? fd : it->second;
}

uint16_t PosixFiles::Close(int fd) {
  auto it = lockFdOf_.find(fd);
  if (it != lockFdOf_.end()) {
    if (it->second >= 0) ::close(it->second);
    lockFdOf_.erase(it);
  }
  return ::close(fd) == 0 ? 0 : DosErrorFromErrno(errno);
}

uint16_t PosixFiles::Read(int fd, uint8_t* buf, uint32_t n, uint32_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got ? 0 : DosErrorFromErrno(errno);
    }
    if (r == 0) break;
    got += uint32_t(r);
    // A terminal or pipe gives what it has; DOS's console read returns a line too. A
    // read that got all it asked for needs no look at what the descriptor is.
    if (got < n && (isatty(fd) || lseek(fd, 0, SEEK_CUR) < 0)) break;
  }
  return 0;
}

uint16_t PosixFiles::Write(int fd, const uint8_t* buf, uint32_t n, uint32_t& put) {
  put = 0;
  // Past the end DOS allocates the clusters before it writes; a sparse hole would let
  // a pre-allocation on a full disk succeed and the later writes fail.
  struct stat st;
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (n && here >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      here + off_t(n) > st.st_size) {
    int e = posix_fallocate(fd, st.st_size, here + off_t(n) - st.st_size);
    if (e == ENOSPC || e == EFBIG) return 0;
  }
  while (put < n) {
    ssize_t w = ::write(fd, buf + put, n - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A full disk is a short write to DOS, not an error.
      if (errno == ENOSPC || errno == EFBIG) return 0;
      return put ? 0 : DosErrorFromErrno(errno);
    }
    put += uint32_t(w);
  }
  return 0;
}

uint16_t PosixFiles::Seek(int fd, int64_t offset, int whence, int64_t& pos) {
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  off_t r = lseek(fd, off_t(offset), w);
  if (r < 0) return errno == EINVAL ? 0x19 : DosErrorFromErrno(errno);
  pos = r;
  return 0;
}

uint16_t PosixFiles::TruncateHere(int fd) {
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return DosErrorFromErrno(errno);
  return ftruncate(fd, here) == 0 ? 0 : DosErrorFromErrno(errno);
}

uint16_t PosixFiles::FileTime(int fd, int64_t& modifiedLocalMicros) {
  struct stat st;
  if (fstat(fd, &st) != 0) return DosErrorFromErrno(errno);
  modifiedLocalMicros = LocalMicrosOf(st.st_mtim);
  return 0;
}

uint16_t PosixFiles::SetFileTime(int fd, int64_t modifiedLocalMicros) {
  time_t local = time_t(modifiedLocalMicros / 1000000);
  tm t;
  localtime_r(&local, &t);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = local - t.tm_gmtoff;
  times[1].tv_nsec = long(modifiedLocalMicros % 1000000) * 1000;
  return futimens(fd, times) == 0 ? 0 : DosErrorFromErrno(errno);
}

bool PosixFiles::IsTerminal(int fd) {
  return isatty(fd) == 1;
}

uint16_t PosixFiles::ClaimShare(int fd, const pc::ShareClaim& claim) {
  int lf = LockFd(fd);
  if (lf < 0) return 0;
  // The guard makes test-and-publish one step against other openers; flock and
  // record locks do not interact on Linux, so it never meets the marks. Another door
  // holds it only for these few calls, so a short wait covers that; a guard still taken
  // after it belongs to some other program, for as long as it likes, and the open is
  // refused as a sharing violation for the program's own retries.
  // A plain reader (reading, denying nothing) takes the guard shared: readers publish
  // only their read mark and test only for a deny-read one, which no one publishes
  // without the guard exclusive, so they need no turns among themselves; and another
  // program's shared flock (a reader asking that the file not change) lets them in.
  bool plainReader = !claim.writes && !claim.denyRead && !claim.denyWrite;
  if (uint16_t denied = TakeGuard(lf, plainReader)) return denied;
  bool conflict = (claim.reads && OthersHold(lf, kMarkDenyRead)) ||
                  (claim.writes && OthersHold(lf, kMarkDenyWrite)) ||
                  (claim.denyRead && OthersHold(lf, kMarkReads)) ||
                  (claim.denyWrite && OthersHold(lf, kMarkWrites));
  uint16_t result = conflict ? 0x20 : 0;
  if (!conflict) {
    if (claim.reads) Publish(lf, kMarkReads);
    if (claim.writes) Publish(lf, kMarkWrites);
    if (claim.denyRead) Publish(lf, kMarkDenyRead);
    if (claim.denyWrite) Publish(lf, kMarkDenyWrite);
  }
  flock(lf, LOCK_UN);
  return result;
}

uint16_t PosixFiles::LockRange(int fd, uint32_t offset, uint32_t length, bool lock) {
  if (length == 0) return 0;
  int mode = fcntl(fd, F_GETFL);
  bool writable = mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
  // A read-only open cannot take an exclusive lock on Linux; its DOS lock then only
  // keeps writers' locks out.
  int lf = writable ? fd : LockFd(fd);
  if (lf < 0) return 0x21;
  struct flock fl = {};
  fl.l_type = lock ? (writable ? F_WRLCK : F_RDLCK) : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = off_t(length);
  if (fcntl(lf, F_OFD_SETLK, &fl) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? 0x21 : DosErrorFromErrno(errno);
}

// The start is taken now: scratch files made after it are never taken as abandoned.
PosixFiles::PosixFiles() {
  ProcessStart();
}

uint16_t PosixFiles::MakeDir(const std::string& path) {
  return ::mkdir(path.c_str(), 0777) == 0 ? 0 : (errno == EEXIST ? 0x05 : DosErrorFromErrno(errno));
}

uint16_t PosixFiles::RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return 0;
  return errno == ENOENT ? 0x03 : DosErrorFromErrno(errno);
}

uint16_t PosixFiles::Remove(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return 0x05;
  if (::unlink(path.c_str()) != 0) return DosErrorFromErrno(errno);
  auto mark = scratchMarks_.find(path);
  if (mark != scratchMarks_.end()) {
    ::close(mark->second);
    scratchMarks_.erase(mark);
  }
  return 0;
}

void PosixFiles::RemoveAbandonedScratch(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  timespec start = ProcessStart();
  while (dirent* e = readdir(d)) {
    if (!pc::IsScratchName(e->d_name)) continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st;
    // Only the user's own private files from before this program started: one made
    // since may not carry its mark yet.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
      continue;
    bool older = st.st_mtim.tv_sec < start.tv_sec ||
                 (st.st_mtim.tv_sec == start.tv_sec && st.st_mtim.tv_nsec < start.tv_nsec);
    if (!older) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    if (!OthersHold(fd, kMarkInUse)) ::unlink(path.c_str());
    ::close(fd);
  }
  closedir(d);
}

uint16_t PosixFiles::Rename(const std::string& from, const std::string& to) {
  struct stat st;
  if (stat(from.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (lstat(to.c_str(), &st) == 0) return 0x05;  // DOS never replaces
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : DosErrorFromErrno(errno);
}

uint16_t PosixFiles::SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosErrorFromErrno(errno);
  mode_t m = st.st_mode & 07777;
  m = readOnly ? (m & ~mode_t(0222)) : (m | S_IWUSR);
  return chmod(path.c_str(), m) == 0 ? 0 : DosErrorFromErrno(errno);
}

uint16_t PosixFiles::FreeSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes) {
  struct statvfs vs;
  if (statvfs(path.c_str(), &vs) != 0) return 0x0F;  // invalid drive
  freeBytes = uint64_t(vs.f_bavail) * vs.f_frsize;
  totalBytes = uint64_t(vs.f_blocks) * vs.f_frsize;
  return 0;
}

bool PosixFiles::IsRemote(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return false;
  switch (uint32_t(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

PosixFiles& TheHostFiles() {
  static PosixFiles f;
  return f;
}

}  // namespace host
