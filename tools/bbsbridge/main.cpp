// bbsbridge: runs a PC-Express door under a BBS that writes DOOR32.SYS, DOOR.SYS or
// DORINFO1.DEF. It makes the node's PCEDOOR.DAn and EXPRESS.CFn in a work folder, wires
// the caller's connection to the door's COM port, runs the door and hands its ErrorLevel
// back as its own exit code, carrying back what the BBS's file can hold.
//
//   bbsbridge [options] DROPFILE -- DOOR [ARGS...]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/lines/socket_drain.h"
#include "host/lines/socket_line.h"
#include "host/lines/utf8_line.h"
#include "host/node_log.h"
#include "kit/bbsfiles/records.h"
#include "tools/bbsbridge/drop_files.h"
#include "tools/bbsbridge/write_back.h"

namespace {

namespace fs = std::filesystem;
using bbsbridge::BbsCall;
using bbsbridge::DropFormat;

constexpr int kBadSetting = 255;   // as the door's own answer to a bad setting
constexpr int kCannotStart = 127;  // as a shell's for a program it cannot run
constexpr int kWriteBackFailed = 254;

void Usage(FILE* to) {
  std::fputs(
      "usage: bbsbridge [options] DROPFILE -- DOOR [ARGS...]\n"
      "DROPFILE is a DOOR32.SYS, DOOR.SYS (52 lines) or DORINFO1.DEF, told apart by content.\n"
      "options:\n"
      "  --work DIR     the folder for PCEDOOR.DAn and EXPRESS.CFn (kept); default: a\n"
      "                 temporary folder removed afterwards\n"
      "  --config FILE  the board's EXPRESS.CFn template (made with the records tool);\n"
      "                 default: a plain configuration named after the BBS\n"
      "  --copy FILE    also put FILE in the work folder (CONFER.CFG, BBS.DAT); repeatable\n"
      "  --node N       the node (0-9) instead of the drop file's\n"
      "  --com N        the door's COM port (1-8), default 1\n"
      "  --line SPEC    the line behind that port (a VPC_COMn value) instead of the one the\n"
      "                 drop file gives: needed for a remote DOOR.SYS or DORINFO1.DEF\n"
      "  --charset auto|utf8|cp437\n"
      "                 the callers' character set: auto asks each caller's terminal\n"
      "                 before the door starts (adds ,auto to the line), utf8 adds ,utf8,\n"
      "                 cp437 (the default) sends the PC's bytes as they are\n"
      "  --utf8         the same as --charset utf8\n"
      "  --alias        the caller's handle as the name rather than the real name\n"
      "  --owns-connection\n"
      "                 the bridge holds the caller's only copy (inetd, a systemd socket\n"
      "                 unit with Accept=yes): at the end it hangs up in order, so the\n"
      "                 caller gets everything and a FIN, not a reset\n"
      "  --door-dir DIR run the door in DIR (where its BBS.DAT and DEMO are); default:\n"
      "                 the current folder\n"
      "exit code: the door's ErrorLevel; 255 bad drop file or option (the door is not run),\n"
      "127 the door cannot be started, 128+N the door was ended by signal N, 254 what the\n"
      "door carries back could not be written to DROPFILE (the file and the reason on\n"
      "standard error and in the log)\n",
      to);
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Written aside and renamed into place, so the door or the BBS never sees half a file.
bool WriteFile(const fs::path& path, const void* data, size_t size, std::string* error) {
  fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    out.flush();
    if (!out) {
      *error = path.string() + ": cannot write";
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    *error = path.string() + ": cannot write: " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// A text from the BBS in the PC's character set: UTF-8 becomes CP437, anything else (a
// DOS board's own bytes) stays as it is.
std::string ToCp437(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0 || i + size_t(extra) >= text.size() + 1) return text;
    char32_t u = extra == 0 ? c : char32_t(c & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) return text;
      u = (u << 6) | (d & 0x3F);
    }
    out.push_back(char(host::UnicodeToCp437(u)));
    i += size_t(extra) + 1;
  }
  return out;
}

template <int N>
void SetText(velkan::StringField<N>& field, const std::string& text) {
  std::string t = ToCp437(text);
  if (t.size() > size_t(N)) t.resize(size_t(N));
  field.len = uint8_t(t.size());
  std::memcpy(field.text, t.data(), t.size());
}

velkan::DropFileRecord MakeDropFile(const BbsCall& c, int node, int com, bool alias) {
  velkan::DropFileRecord d{};
  SetText(d.userName, alias && !c.alias.empty() ? c.alias
                      : c.userName.empty()      ? c.alias
                                                : c.userName);
  SetText(d.userLocation, c.location);
  SetText(d.phoneNumber, c.phone);
  SetText(d.lastCallDate, c.lastCallDate);
  SetText(d.lastCallTime, c.lastCallTime);
  SetText(d.birthDate, c.birthDate);
  SetText(d.sysopComment, c.comment);
  d.securityLevel = uint16_t(c.securityLevel);
  d.timeLeftMinutes = int16_t(c.minutesLeft);
  d.ansiGraphics = c.ansi ? 1 : 0;
  d.localLogon = c.local ? 1 : 0;
  d.commDriverType = 0;
  d.comPortNumber = uint8_t(com);
  d.connectBaud = int32_t(c.baud);
  d.lockedBaud = int32_t(c.lockedBaud ? c.lockedBaud : c.baud);
  d.nodeNumberField = uint8_t(node);
  d.conferenceNumber = 0;
  d.pageLength = uint16_t(c.pageLength > 0 ? c.pageLength : 24);
  d.ratioType = 3;  // no ratio: the BBS keeps its own
  if (c.callCount >= 0) d.callCount = uint16_t(c.callCount);
  if (c.uploads >= 0) d.uploadCount = uint16_t(c.uploads);
  if (c.downloads >= 0) d.downloadCount = uint16_t(c.downloads);
  if (c.messagesLeft >= 0) d.messagesPosted = uint16_t(c.messagesLeft);
  return d;
}

velkan::BbsConfigRecord MakeConfig(const BbsCall& c) {
  velkan::BbsConfigRecord k{};
  SetText(k.boardName, c.bbsName.empty() ? "A BBS" : c.bbsName);
  SetText(k.sysopName, c.sysopName.empty() ? "Sysop" : c.sysopName);
  // The colours a board without a configuration gets.
  SetText(k.bbsColour1, "\x1b[0;37m");
  SetText(k.bbsColour2, "\x1b[0;1;34m");
  SetText(k.bbsColour3, "\x1b[0;1;37m");
  SetText(k.bbsColour4, "\x1b[0;34m");
  SetText(k.sysopChatColour, "\x1b[0;1;33m");
  SetText(k.callerChatColour, "\x1b[0;1;36m");
  SetText(k.computerTypeNames[0], "PC");
  return k;
}

// The line behind the door's COM port, from the drop file unless the sysop gave one.
bool ChooseLine(const BbsCall& c, const std::string& given, const std::string& charset,
                std::string* line, std::string* error) {
  if (!given.empty()) {
    *line = given;
  } else if (c.local) {
    *line = "none";
  } else if (c.telnetSocket) {
    std::string fault = host::CallerSocketFault(c.socketHandle);
    if (!fault.empty()) {
      if (fault == "is not open" || fault == "is not a socket")
        fault = "is not an open socket in this process";
      *error = "DOOR32.SYS line 2 (socket handle): descriptor " + std::to_string(c.socketHandle) +
               " " + fault;
      return false;
    }
    *line = "fd:" + std::to_string(c.socketHandle) + ",telnet";
  } else if (c.serialHandle) {
    *error =
        "DOOR32.SYS line 1 (comm type): 1, a serial handle, means nothing on Linux; give the "
        "port with --line tty:DEVICE";
    return false;
  } else {
    *error = std::string(bbsbridge::FormatName(c.format)) + " names COM" +
             std::to_string(c.comPort) +
             " but not the connection behind it; give it with --line (fd:N,telnet for a socket, "
             "tty:DEVICE for a modem, stdio)";
    return false;
  }
  // A line the sysop gave with its own character set keeps it.
  bool hasCharset =
      line->find(",utf8") != std::string::npos || line->find(",auto") != std::string::npos;
  if (charset != "cp437" && !hasCharset && *line != "none") *line += "," + charset;
  return true;
}

pid_t door = -1;
volatile sig_atomic_t signalled = 0;

void Forward(int sig) {
  signalled = 1;
  if (door > 0) kill(door, sig);
}

bool Signalled() {
  return signalled != 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "bbsbridge: %s\n", message.c_str());
  host::LogEvent("bridge: " + message);
  return kBadSetting;
}

bool ParseSmall(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// --- the options ---

struct Options {
  std::string work, config, lineGiven, dropPath, doorDir;
  std::vector<std::string> copies;
  std::vector<std::string> doorArgs;
  int node = -1, com = 1;
  std::string charset = "cp437";
  bool alias = false;
  bool ownsConnection = false;
  bool help = false;
};

// False with the fault in `error`: one line, naming the fault and where the options are.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--help" || a == "-h" || a == "-?") {
      o->help = true;
      return true;
    } else if (a == "--utf8") {
      o->charset = "utf8";
    } else if (a == "--alias") {
      o->alias = true;
    } else if (a == "--owns-connection") {
      o->ownsConnection = true;
    } else if (a == "--work" || a == "--config" || a == "--copy" || a == "--line" ||
               a == "--node" || a == "--com" || a == "--door-dir" || a == "--charset") {
      if (!(v = value())) {
        *error = a + " needs a value";
        return false;
      }
      if (a == "--work") o->work = v;
      if (a == "--config") o->config = v;
      if (a == "--copy") o->copies.push_back(v);
      if (a == "--line") o->lineGiven = v;
      if (a == "--door-dir") o->doorDir = v;
      if (a == "--charset") {
        o->charset = v;
        if (o->charset != "auto" && o->charset != "utf8" && o->charset != "cp437") {
          *error = "--charset takes auto, utf8 or cp437, not '" + o->charset + "'";
          return false;
        }
      }
      if (a == "--node" && !ParseSmall(v, 0, 9, &o->node)) {
        *error = "--node takes 0 to 9, not '" + std::string(v) + "'";
        return false;
      }
      if (a == "--com" && !ParseSmall(v, 1, 8, &o->com)) {
        *error = "--com takes 1 to 8, not '" + std::string(v) + "'";
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option '" + a + "' (bbsbridge --help lists the options)";
      return false;
    } else if (o->dropPath.empty()) {
      o->dropPath = a;
    } else {
      *error =
          "one drop file, then -- and the door: bbsbridge [options] DROPFILE -- DOOR [ARGS...]";
      return false;
    }
  }
  if (o->dropPath.empty() || i >= argc) {
    *error = std::string(o->dropPath.empty() ? "no drop file given" : "no door given after --") +
             ": bbsbridge [options] DROPFILE -- DOOR [ARGS...] (--help lists the options)";
    return false;
  }
  o->doorArgs.assign(argv + i, argv + argc);
  return true;
}

// --- the call, as the BBS's drop file tells it ---

struct Call {
  BbsCall bbs;
  std::string dropText;     // the drop file as it came
  std::string line;         // the door's VPC_COMn
  std::string configBytes;  // the template, empty for none
  int node = 1;
};

bool ReadCall(Options& o, Call* c, std::string* error) {
  if (!ReadFile(o.dropPath, &c->dropText, error)) return false;
  if (!bbsbridge::ReadDropFile(c->dropText, o.dropPath, &c->bbs, error)) return false;
  c->node = o.node >= 0 ? o.node : c->bbs.node >= 0 ? c->bbs.node : 1;
  if (c->node > 9) {
    *error = std::string(bbsbridge::FormatName(c->bbs.format)) + " gives node " +
             std::to_string(c->node) +
             ", and the door's -N takes one digit: map it to 0-9 with --node";
    return false;
  }
  host::SetLogNode(c->node);
  if (!ChooseLine(c->bbs, o.lineGiven, o.charset, &c->line, error)) return false;
  if (!o.doorDir.empty() && !fs::is_directory(o.doorDir)) {
    *error = "--door-dir " + o.doorDir + ": no such folder";
    return false;
  }
  if (!o.config.empty()) {
    if (!ReadFile(o.config, &c->configBytes, error)) return false;
    if (c->configBytes.size() != velkan::bbsConfigRecordSize) {
      *error = o.config + ": " + std::to_string(c->configBytes.size()) +
               " bytes, not an EXPRESS.CFn (" + std::to_string(velkan::bbsConfigRecordSize) +
               " bytes); make one with the records tool";
      return false;
    }
  }
  return true;
}

// --- the work folder ---

// The folder of the node's records: the one given (kept), or a temporary one that goes
// away with its owner on every way out.
class WorkFolder {
 public:
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ec;
    if (temporary_) fs::remove_all(path_, ec);
  }

  bool Make(const std::string& given, std::string* error) {
    if (given.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string parent = tmp && *tmp ? tmp : "/tmp";
      RemoveDeadBridgesFolders(parent);
      std::string tmpl = parent + "/" + kPrefix + std::to_string(getpid()) + "-XXXXXX";
      if (!mkdtemp(tmpl.data())) {
        *error = "cannot make a work folder in " + tmpl + ": " + std::strerror(errno);
        return false;
      }
      temporary_ = true;
      path_ = fs::absolute(tmpl);
      return true;
    }
    std::error_code ec;
    fs::create_directories(given, ec);
    if (ec) {
      *error = given + ": cannot make the work folder: " + ec.message();
      return false;
    }
    path_ = fs::absolute(given);
    return true;
  }
  const fs::path& Path() const { return path_; }

 private:
  static constexpr char kPrefix[] = "bbsbridge-";

  // "bbsbridge-PID-XXXXXX" of this user whose PID is gone: a bridge killed without a
  // chance to clean up (SIGKILL, a crash) left it.
  static void RemoveDeadBridgesFolders(const std::string& parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, &end, 10);
      if (pid <= 0 || *end != '-') continue;
      struct stat st;
      if (lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        continue;
      if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
      fs::remove_all(e.path(), ec);
    }
  }

  fs::path path_;
  bool temporary_ = false;
};

fs::path DropOut(const fs::path& dir, int node) {
  return dir / ("PCEDOOR.DA" + std::to_string(node));
}

// The node's PCEDOOR.DAn and EXPRESS.CFn, and the files the sysop asked to copy.
bool FillWorkFolder(const fs::path& dir, const Options& o, const Call& c, std::string* error) {
  velkan::DropFileRecord drop = MakeDropFile(c.bbs, c.node, o.com, o.alias);
  if (!WriteFile(DropOut(dir, c.node), &drop, sizeof drop, error)) return false;
  fs::path config = dir / ("EXPRESS.CF" + std::to_string(c.node));
  if (c.configBytes.empty()) {
    velkan::BbsConfigRecord k = MakeConfig(c.bbs);
    if (!WriteFile(config, &k, sizeof k, error)) return false;
  } else if (!WriteFile(config, c.configBytes.data(), c.configBytes.size(), error)) {
    return false;
  }
  for (const auto& copy : o.copies) {
    std::string bytes;
    if (!ReadFile(copy, &bytes, error) ||
        !WriteFile(dir / fs::path(copy).filename(), bytes.data(), bytes.size(), error))
      return false;
  }
  return true;
}

// --- the door's run ---

// The BBS's signals held back from here until the door exists, then forwarded to it: no
// signal is lost, and the work folder is never left behind by one.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigemptyset(&forwarded_);
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&forwarded_, sig);
    sigprocmask(SIG_BLOCK, &forwarded_, &before_);
  }
  ~SignalsHeld() { Release(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  void Release() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t forwarded_, before_;
};

// Runs the door in its folder with the node's switch and line; its exit code as the
// bridge's own.
int RunDoor(const Options& o, const Call& c, const fs::path& dir, SignalsHeld& held) {
  std::string comVar = "VPC_COM" + std::to_string(o.com);
  setenv("PCEXPRESS", dir.c_str(), 1);
  setenv(comVar.c_str(), c.line.c_str(), 1);
  std::vector<std::string> args = o.doorArgs;
  args.push_back("-N" + std::to_string(c.node));
  host::LogEvent("bridge: " + std::string(bbsbridge::FormatName(c.bbs.format)) + " " + o.dropPath +
                 ": " + (c.bbs.local ? "local" : "remote") + ", " + comVar + "=" + c.line);
  // Made before the fork: the child only changes folder and executes.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* doorDir = o.doorDir.empty() ? nullptr : o.doorDir.c_str();

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);

  pid_t bridge = getpid();
  door = fork();
  if (door < 0) return Fail(std::string("cannot start the door: ") + std::strerror(errno));
  if (door == 0) {
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    // A bridge that dies (killed, crashed) takes the door with it as a hang-up: the door
    // writes its record back and ends instead of waiting on as an orphan.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    held.Release();
    if (getppid() != bridge) raise(SIGHUP);
    if (doorDir && chdir(doorDir) != 0) {
      std::fprintf(stderr, "bbsbridge: cannot enter %s: %s\n", doorDir, std::strerror(errno));
      _exit(kCannotStart);
    }
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "bbsbridge: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(kCannotStart);
  }
  held.Release();
  host::CloseNodeLog();  // the door appends its own lines meanwhile
  int status = 0;
  while (waitpid(door, &status, 0) < 0 && errno == EINTR) {
  }
  door = -1;
  std::string error;
  if (const char* log = std::getenv("VPC_LOG"); log && *log) host::OpenNodeLog(log, &error);
  return WIFEXITED(status)     ? WEXITSTATUS(status)
         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                               : kBadSetting;
}

// The caller's connection as the door left it. A door that hung up closed its sending
// half: what the caller still sends is read away and the bridge waits until the caller
// has everything, so that the last close ends the call with FIN, not with a reset that
// throws the queued bytes away. A connection the door left up is the BBS's: the bridge
// only waits for what the door sent to be taken, unless nobody else holds it: then the
// bridge hangs up as the door would. A BBS signal cuts any wait short.
void SettleConnection(const Call& c, const Options& o) {
  if (!c.bbs.telnetSocket || !o.lineGiven.empty()) return;
  int fd = c.bbs.socketHandle;
  if (o.ownsConnection && !host::SendingHalfClosed(fd)) {
    host::AwaitSent(fd, true, Signalled);
    host::FinishConnection(fd, Signalled);
  } else if (host::SendingHalfClosed(fd)) {
    host::ReadAway(fd);
    host::AwaitSent(fd, true, Signalled);
    host::ReadAway(fd);
    close(fd);
  } else {
    host::AwaitSent(fd, false, Signalled);
  }
}

// --- what goes back to the BBS ---

// DOOR.SYS takes the minutes left and the level back, in the BBS's own file. False when
// that failed, said on standard error and in the log.
bool CarryBack(const Options& o, const Call& c, const fs::path& dir) {
  if (c.bbs.format != DropFormat::kDoorSys) return true;
  auto failed = [](const std::string& error) {
    std::fprintf(stderr, "bbsbridge: %s\n", error.c_str());
    host::LogEvent("bridge: " + error);
    return false;
  };
  std::string after, error;
  fs::path record = DropOut(dir, c.node);
  if (!ReadFile(record.string(), &after, &error))
    return failed(error + "; " + o.dropPath + " left as it was");
  if (after.size() != sizeof(velkan::DropFileRecord))
    return failed(record.string() + ": " + std::to_string(after.size()) +
                  " bytes, not the door's record; " + o.dropPath + " left as it was");
  velkan::DropFileRecord back;
  std::memcpy(&back, after.data(), sizeof back);
  std::string updated =
      bbsbridge::CarryBack(c.dropText, c.bbs.format, back.timeLeftMinutes, back.securityLevel);
  if (updated == c.dropText) return true;
  bbsbridge::RemoveStaleRewrites(o.dropPath);
  bbsbridge::Rewrite how = bbsbridge::RewriteDropFile(o.dropPath, updated, &error);
  if (how == bbsbridge::Rewrite::kFailed) return failed(error + "; left as it was");
  if (how == bbsbridge::Rewrite::kDamaged) return failed(error);
  host::LogEvent("bridge: " + o.dropPath + " carries back " + std::to_string(back.timeLeftMinutes) +
                 " minutes left, security level " + std::to_string(back.securityLevel));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) return Fail(error);
  if (o.help) {
    Usage(stdout);
    return 0;
  }
  if (const char* log = std::getenv("VPC_LOG"); log && *log && !host::OpenNodeLog(log, &error))
    return Fail(error);
  Call call;
  if (!ReadCall(o, &call, &error)) return Fail(error);

  SignalsHeld held;
  WorkFolder work;
  if (!work.Make(o.work, &error) || !FillWorkFolder(work.Path(), o, call, &error))
    return Fail(error);
  int code = RunDoor(o, call, work.Path(), held);
  SettleConnection(call, o);
  bool back = CarryBack(o, call, work.Path());
  host::LogEvent("bridge: the door ended with " + std::to_string(code));
  return back ? code : kWriteBackFailed;
}
