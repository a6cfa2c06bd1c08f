// What the virtual DOS needs from the host's file system. Every call answers with a
// DOS error code (0 = success), so DOS can hand it to the program unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pc {

struct HostFileInfo {
  bool isDir = false;
  bool readOnly = false;
  uint32_t size = 0;                // clipped at 4 GiB - 1
  int64_t modifiedLocalMicros = 0;  // local time, microseconds since 1970-01-01
};

struct HostDirEntry {
  std::string name;
  HostFileInfo info;
};

enum class HostAccess : uint8_t { kRead, kWrite, kReadWrite };
// kCreateOrOpen creates a missing file but keeps an existing one as it is, so DOS can
// check the sharing modes before it truncates.
// kCreateScratch creates a new file of the program's own (mode 0600) and keeps it marked
// as in use while the program lives, closed or not, until the program removes it.
enum class HostCreate : uint8_t {
  kOpenExisting,
  kCreateOrTruncate,
  kCreateNew,
  kCreateOrOpen,
  kCreateScratch
};

// What an open grants itself and refuses to others, as DOS's sharing modes say.
struct ShareClaim {
  bool reads = false, writes = false;
  bool denyRead = false, denyWrite = false;
};

class HostFiles {
 public:
  virtual ~HostFiles() = default;

  // The host path of root/parts[0]/parts[1]/..., each part matched against the host's
  // entries without regard to case. The last part may be missing (it is then kept as
  // given). 3 when a folder on the way is missing.
  virtual uint16_t Resolve(const std::string& root, const std::vector<std::string>& parts,
                           std::string& hostPath) = 0;
  // 2 when the entry does not exist.
  virtual uint16_t Info(const std::string& path, HostFileInfo& info) = 0;
  virtual uint16_t List(const std::string& dir, std::vector<HostDirEntry>& entries) = 0;
  virtual std::string CurrentFolder() = 0;

  virtual uint16_t Open(const std::string& path, HostAccess access, HostCreate how,
                        bool readOnlyAttr, int& fd) = 0;
  virtual uint16_t Close(int fd) = 0;
  virtual uint16_t Read(int fd, uint8_t* buf, uint32_t n, uint32_t& got) = 0;
  virtual uint16_t Write(int fd, const uint8_t* buf, uint32_t n, uint32_t& put) = 0;
  // whence 0 start, 1 current, 2 end.
  virtual uint16_t Seek(int fd, int64_t offset, int whence, int64_t& pos) = 0;
  // Cuts or extends the file at the current position.
  virtual uint16_t TruncateHere(int fd) = 0;
  virtual uint16_t FileTime(int fd, int64_t& modifiedLocalMicros) = 0;
  virtual uint16_t SetFileTime(int fd, int64_t modifiedLocalMicros) = 0;
  virtual bool IsTerminal(int fd) = 0;

  // Checks the claim against every other open of the file and publishes it, as one
  // step. 20h (sharing violation) on a conflict; the claim then is not published.
  virtual uint16_t ClaimShare(int fd, const ShareClaim& claim) = 0;
  // Byte-range lock or unlock; 21h (lock violation) when another open holds it.
  virtual uint16_t LockRange(int fd, uint32_t offset, uint32_t length, bool lock) = 0;

  virtual uint16_t MakeDir(const std::string& path) = 0;
  virtual uint16_t RemoveDir(const std::string& path) = 0;
  virtual uint16_t Remove(const std::string& path) = 0;
  // Removes the scratch files in the folder named as ScratchName() makes them whose
  // program has ended (a door killed while swapped out leaves its swap file), never one
  // still in use or made since this program started.
  virtual void RemoveAbandonedScratch(const std::string& folder) = 0;
  virtual uint16_t Rename(const std::string& from, const std::string& to) = 0;
  virtual uint16_t SetReadOnly(const std::string& path, bool readOnly) = 0;
  virtual uint16_t FreeSpace(const std::string& path, uint64_t& freeBytes,
                             uint64_t& totalBytes) = 0;
  // True when the path lies on a network file system (DOS's remote-drive bits).
  virtual bool IsRemote(const std::string& path) = 0;
};

// The name of a scratch file: "~VK", five hexadecimal digits of the number given, ".TMP".
std::string ScratchName(uint32_t number);
bool IsScratchName(const std::string& name);

void SetHostFiles(HostFiles* f);
HostFiles* GetHostFiles();

}  // namespace pc
