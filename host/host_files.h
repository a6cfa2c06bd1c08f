// The virtual DOS's files on the host's file system: case-insensitive names, host
// descriptors, and DOS sharing modes and record locks as open-file-description locks.
#pragma once
#include <map>

#include "pc/dos_host.h"

namespace host {

class PosixFiles : public pc::HostFiles {
 public:
  PosixFiles();
  uint16_t Resolve(const std::string& root, const std::vector<std::string>& parts,
                   std::string& hostPath) override;
  uint16_t Info(const std::string& path, pc::HostFileInfo& info) override;
  uint16_t List(const std::string& dir, std::vector<pc::HostDirEntry>& entries) override;
  std::string CurrentFolder() override;

  uint16_t Open(const std::string& path, pc::HostAccess access, pc::HostCreate how,
                bool readOnlyAttr, int& fd) override;
  uint16_t Close(int fd) override;
  uint16_t Read(int fd, uint8_t* buf, uint32_t n, uint32_t& got) override;
  uint16_t Write(int fd, const uint8_t* buf, uint32_t n, uint32_t& put) override;
  uint16_t Seek(int fd, int64_t offset, int whence, int64_t& pos) override;
  uint16_t TruncateHere(int fd) override;
  uint16_t FileTime(int fd, int64_t& modifiedLocalMicros) override;
  uint16_t SetFileTime(int fd, int64_t modifiedLocalMicros) override;
  bool IsTerminal(int fd) override;

  uint16_t ClaimShare(int fd, const pc::ShareClaim& claim) override;
  uint16_t LockRange(int fd, uint32_t offset, uint32_t length, bool lock) override;

  uint16_t MakeDir(const std::string& path) override;
  uint16_t RemoveDir(const std::string& path) override;
  uint16_t Remove(const std::string& path) override;
  void RemoveAbandonedScratch(const std::string& folder) override;
  uint16_t Rename(const std::string& from, const std::string& to) override;
  uint16_t SetReadOnly(const std::string& path, bool readOnly) override;
  uint16_t FreeSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes) override;
  bool IsRemote(const std::string& path) override;

 private:
  // A descriptor that cannot carry read locks (opened write-only) gets a second,
  // read-only one on the same file for its sharing marks.
  std::map<int, int> lockFdOf_;
  // The scratch files this program made and still has, each with the descriptor that
  // holds its in-use mark.
  std::map<std::string, int> scratchMarks_;
  int LockFd(int fd) const;
};

PosixFiles& TheHostFiles();

// errno to the DOS error a DOS program would see.
uint16_t DosErrorFromErrno(int err);

}  // namespace host
