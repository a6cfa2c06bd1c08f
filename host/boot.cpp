// Starting the virtual PC around the program and putting the host back afterwards.
#include "host/boot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/cp437.h"
#include "host/host_clock.h"
#include "host/host_files.h"
#include "host/host_process.h"
#include "host/lines/hangup_line.h"
#include "host/lines/open_line.h"
#include "host/lines/pty_line.h"
#include "host/lines/socket_line.h"
#include "host/lines/tty_line.h"
#include "host/monitor.h"
#include "host/node_log.h"
#include "host/other_nodes.h"
#include "host/poller.h"
#include "host/screen_dump.h"
#include "host/screen_text.h"
#include "host/settings.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "pc/bios.h"
#include "pc/clock.h"
#include "pc/com_ports.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/dos_host.h"
#include "pc/ems.h"
#include "pc/fossil.h"
#include "pc/hayes_modem.h"
#include "pc/io.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/node_status.h"
#include "pc/pic.h"
#include "pc/program_loader.h"
#include "pc/speaker.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"
#include "pc/video.h"
#include "pc/xms.h"
#include "rt/crt.h"
#include "rt/exit.h"
#include "rt/files.h"
#include "rt/heap.h"

extern char** environ;

namespace pc {

namespace {

// From the end of boot to the program's first look at the tick count: a margin for a
// busy host, short against the tick's 55 ms.
constexpr int64_t kStartTickLeadMicros = 3000;

// The outermost part of each COM port's line, for the BBS's hang-up.
std::vector<std::unique_ptr<host::HangupLine>> hangupLines;

void DropEveryLine() {
  for (auto& l : hangupLines) l->Drop();
}

// Signals from the BBS reach the program inside the machine at its next platform call;
// the lines go dead at once, so nothing the program waits on can outlast the call. A
// SIGINT while the sysop's shell runs is the BBS's too: Ctrl+C typed in the shell goes
// to the shell, which has the terminal's foreground.
class SignalPump : public HostPump {
 public:
  void Pump() override {
    int sig = host::TakePendingSignal();
    if (sig == 0) return;
    host::LogEvent(std::string("signal SIG") + sigabbrev_np(sig) + " from the BBS: hanging up");
    DropEveryLine();
    RaiseHangup();
  }
};
SignalPump signalPump;

// Headless, standard input (a pipe or a file) stands in for the keyboard, so a
// script can answer the door: `echo x | tarnelix`.
class StdinKeys : public HostPump {
 public:
  void Start() {
    int flags = fcntl(0, F_GETFL);
    if (flags < 0) return;
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    open_ = true;
    host::ThePoller().Add(0);
    AddPump(this);
  }
  void Pump() override {
    if (!open_) return;
    uint8_t buf[16];
    // Take no more than the BIOS buffer can hold; the rest waits in the pipe.
    int room = 15 - KeysQueued();
    if (room <= 0) return;
    ssize_t n = read(0, buf, size_t(room) < sizeof buf ? size_t(room) : sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      open_ = false;
      host::ThePoller().Remove(0);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) PushKey(buf[i] == '\n' ? '\r' : buf[i], 0);
  }

 private:
  bool open_ = false;
};
StdinKeys stdinKeys;

void StartClock(const host::MachineSettings& s) {
  SetHostClock(&host::TheRealClock());
  if (!s.clockSet) {
    if (s.clockRate == 1.0) {
      StartClockFromHost();
      return;
    }
    DateTime now = FromMicros(host::TheRealClock().LocalMicros());
    StartClockAt(now, s.clockRate);
    return;
  }
  DateTime start = FromMicros(host::TheRealClock().LocalMicros());
  if (s.clockHasDate) {
    start.year = uint16_t(s.year);
    start.month = uint8_t(s.month);
    start.day = uint8_t(s.day);
  }
  start.hour = uint8_t(s.hour);
  start.minute = uint8_t(s.minute);
  start.second = uint8_t(s.second);
  start.hundredths = 0;
  StartClockAt(FromMicros(ToMicros(start)), s.clockRate);
}

std::vector<std::unique_ptr<host::LoggedLine>> loggedLines;
std::string comSettings[kComPortCount];

// A word for the sysop before the console starts, unless standard error is the
// caller's socket (a launcher that hands the connection over on every descriptor).
void TellSysop(const std::string& text) {
  struct stat st;
  if (fstat(2, &st) == 0 && S_ISSOCK(st.st_mode)) return;
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The host descriptor a line talks through (an inherited or accepted socket, a serial
// device), -1 for none.
int HostDescriptorOf(Line* line) {
  if (auto* hangup = dynamic_cast<host::HangupLine*>(line)) line = hangup->Inner();
  if (auto* logged = dynamic_cast<host::LoggedLine*>(line)) line = logged->Inner();
  if (auto* modem = dynamic_cast<HayesModem*>(line)) line = modem->Inner();
  Line* base = host::BaseLine(line);
  if (auto* s = dynamic_cast<host::SocketLine*>(base)) return s->Descriptor();
  if (auto* t = dynamic_cast<host::TtyLine*>(base)) return t->Descriptor();
  return -1;
}

// Whether standard output is one of the lines (a launcher that gave the caller's socket
// as standard output as well as fd:N): nothing meant for the local console goes there.
bool StandardOutputIsALine() {
  std::vector<int> fds;
  for (int n = 1; n <= kComPortCount; ++n)
    if (ComPortEntry* p = FindComPort(n)) fds.push_back(HostDescriptorOf(p->line));
  return host::StandardOutputIsOneOf(fds);
}

// Where a line waits for its caller, for the sysop; empty for a line that does not wait.
std::string WaitingPlace(Line* line) {
  if (auto* hangup = dynamic_cast<host::HangupLine*>(line)) line = hangup->Inner();
  if (auto* logged = dynamic_cast<host::LoggedLine*>(line)) line = logged->Inner();
  Line* base = host::BaseLine(line);
  if (auto* l = dynamic_cast<host::TcpListenLine*>(base)) return l->Address();
  if (auto* p = dynamic_cast<host::PtyLine*>(base)) return p->SlaveName();
  return "";
}

// The caller's line as the sysop's list shows it.
std::string DescribeLine(int com) {
  ComPortEntry* p = FindComPort(com);
  if (!p) return "COM" + std::to_string(com);
  Line* line = p->line;
  if (auto* hangup = dynamic_cast<host::HangupLine*>(line)) line = hangup->Inner();
  if (auto* logged = dynamic_cast<host::LoggedLine*>(line)) line = logged->Inner();
  std::string setting = comSettings[com - 1];
  Line* base = host::BaseLine(line);
  if (auto* pty = dynamic_cast<host::PtyLine*>(base)) return "pty " + pty->SlaveName();
  if (dynamic_cast<host::TcpListenLine*>(base)) {
    auto* socket = dynamic_cast<host::SocketLine*>(base);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[INET6_ADDRSTRLEN] = "";
    if (socket && getpeername(socket->Descriptor(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return "tcp " + std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
      }
      if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "tcp [" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
      }
    }
  }
  return setting;
}

// A door finds its port as the BBS left it: locked at 115200 8N1 with DTR, RTS and
// OUT2 up and the caller online. A door that takes the line over as it finds it
// therefore keeps the call, and hands it back with DTR still up.
void LeavePortAsTheBbsDoes(uint16_t base) {
  using namespace uart_regs;
  PortOut(uint16_t(base + kLcr), kLcrDlab);
  PortOut(uint16_t(base + kDll), 1);
  PortOut(uint16_t(base + kDlm), 0);
  PortOut(uint16_t(base + kLcr), kLcr8N1);
  PortOut(uint16_t(base + kMcr), kMcrDtr | kMcrRts | kMcrOut2);
}

bool StartSerialPorts(const host::MachineSettings& s, bool* lineUsesStdio) {
  Line* opened[kComPortCount] = {};
  for (int n = 0; n < kComPortCount; ++n) {
    comSettings[n] = s.comLine[n];
    const auto& u = s.uart[n];
    UartModel model;
    if (!ParseUartModel(u.model, model) || model == UartModel::absent) continue;
    std::string var = "VPC_COM" + std::to_string(n + 1);
    std::string error;
    Line* line = host::OpenLine(s.comLine[n], &error);
    if (!line) {
      std::fprintf(stderr, "%s: %s\n", var.c_str(), error.c_str());
      host::LogEvent(var + ": " + error);
      return false;
    }
    opened[n] = line;
    // Said before the port exists: from then on the machine's pumps may take the call,
    // and its log line must not come before this one.
    std::string place = WaitingPlace(line);
    if (!place.empty()) {
      std::string text = "Waiting for a caller on " + place + "...";
      TellSysop(text);
      host::LogEvent(text);
    }
    if (strncasecmp(s.comLine[n].c_str(), "stdio", 5) == 0 ||
        strncasecmp(s.comLine[n].c_str(), "modem:stdio", 11) == 0)
      *lineUsesStdio = true;
    Line* wired = line;
    if (host::NodeLogOpen() && s.comLine[n] != "none") {
      loggedLines.push_back(
          std::make_unique<host::LoggedLine>(line, "COM" + std::to_string(n + 1), s.comLine[n]));
      wired = loggedLines.back().get();
    }
    hangupLines.push_back(std::make_unique<host::HangupLine>(wired));
    AttachComPort(n + 1, model, u.base, u.irq, hangupLines.back().get());
    LeavePortAsTheBbsDoes(u.base);
  }
  // Every port's number is published before the first wait.
  host::SetMonitorWaiting(true);
  for (int n = 1; n <= kComPortCount; ++n)
    if (ComPortEntry* p = FindComPort(n)) p->line->AwaitCaller();
  host::SetMonitorWaiting(false);
  for (auto& l : loggedLines) l->Check();
  // Before the program starts, so none of it counts against the caller's time.
  for (int n = 0; n < kComPortCount; ++n) {
    std::string found = opened[n] ? host::AskCallersTerminal(opened[n]) : "";
    if (!found.empty()) host::LogEvent("COM" + std::to_string(n + 1) + ": " + found);
  }
  return true;
}

std::string DosPathOf(const char* hostPath) {
  char buf[4096];
  std::string full = hostPath;
  if (realpath(hostPath, buf)) full = buf;
  std::string dos = "C:";
  for (char c : full) dos += c == '/' ? '\\' : c;
  return dos;
}

// The DOS path of a host path through the drive whose folder holds it (the longest
// such folder); false when no drive reaches it.
bool HostToDos(const DosConfig& dos, const std::string& host, std::string& out) {
  int best = -1;
  size_t bestLength = 0;
  for (int d = 0; d < 26; ++d) {
    std::string root = dos.drives[d];
    if (root.empty()) continue;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool inside = root == "/" || host == root || host.compare(0, root.size() + 1, root + "/") == 0;
    if (inside && (best < 0 || root.size() > bestLength)) {
      best = d;
      bestLength = root.size();
    }
  }
  if (best < 0) return false;
  std::string rest = bestLength == 1 ? host : host.substr(bestLength);
  out = std::string(1, char('A' + best)) + ":";
  for (char c : rest) out += c == '/' ? '\\' : c;
  if (out.size() == 2) out += '\\';
  return true;
}

// The shipped command processor: beside the program, or where the package installs it,
// so that a door built out of the tree finds it too.
std::string ShippedCommandProcessor() {
  char buf[4096];
  std::vector<std::string> candidates;
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string dir(buf, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    candidates = {dir + "/COMMAND.COM", dir + "/../share/velkan/COMMAND.COM"};
  }
  candidates.push_back("/usr/local/share/velkan/COMMAND.COM");
  candidates.push_back("/usr/share/velkan/COMMAND.COM");
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), buf)) return buf;
  }
  return "";
}

// A value that names an existing host file or folder (absolute, one path, no list).
bool NamesHostEntry(const std::string& value) {
  struct stat st;
  return !value.empty() && value[0] == '/' && value.find(':') == std::string::npos &&
         stat(value.c_str(), &st) == 0;
}

// The host's environment as DOS shows it, each entry with the host's own beside it:
// PATH a ";" list of the drive paths of its folders (those no drive reaches left out),
// a value naming a host file or folder its DOS path (through a drive of its own when it
// is beyond DOS's reach), COMSPEC the shipped COMMAND.COM unless the host names one.
// The kit's COMSPEC comes first, so that a block cut at DOS's limit still has it.
std::vector<HostEnvironmentEntry> DosEnvironment(DosConfig& dos) {
  std::vector<HostEnvironmentEntry> env;
  bool comspec = false;
  for (char** e = environ; e && *e; ++e) {
    std::string v = *e;
    size_t eq = v.find('=');
    if (eq == std::string::npos) continue;
    std::string name = v.substr(0, eq), value = v.substr(eq + 1), d;
    if (strcasecmp(name.c_str(), "COMSPEC") == 0) comspec = true;
    if (name == "PATH") {
      std::string list, folder, rest = value + ":";
      for (char c : rest) {
        if (c != ':') {
          folder += c;
          continue;
        }
        if (!folder.empty() && folder[0] == '/' && HostToDos(dos, folder, d))
          list += (list.empty() ? "" : ";") + d;
        folder.clear();
      }
      v = "PATH=" + list;
    } else if (strcasecmp(name.c_str(), "COMSPEC") == 0) {
      // The command processor in host form, its switches after it.
      size_t blank = value.find(' ');
      std::string program = value.substr(0, blank);
      if (NamesHostEntry(program) && DosPathOfHost(dos, program, d))
        v = name + "=" + d + (blank == std::string::npos ? "" : value.substr(blank));
    } else if (strcasecmp(name.c_str(), "PROMPT") != 0 && NamesHostEntry(value) &&
               DosPathOfHost(dos, value, d)) {
      v = name + "=" + d;
    }
    env.push_back({v, *e});
  }
  std::string shipped = ShippedCommandProcessor(), d;
  if (!comspec && !shipped.empty() && DosPathOfHost(dos, shipped, d))
    env.insert(env.begin(), {"COMSPEC=" + d, "COMSPEC=" + shipped});
  return env;
}

// Lines left open here end as the BBS expects: an inherited socket stays connected
// unless the program dropped DTR.
void StopSerialPorts() {
  Line* lines[kComPortCount] = {};
  for (int n = 1; n <= kComPortCount; ++n)
    if (ComPortEntry* p = FindComPort(n)) lines[n - 1] = p->line;
  DetachComPorts();
  for (Line* l : lines) {
    if (auto* hangup = dynamic_cast<host::HangupLine*>(l)) l = hangup->Inner();
    if (auto* logged = dynamic_cast<host::LoggedLine*>(l)) l = logged->Inner();
    if (l) host::CloseLine(l);
  }
  hangupLines.clear();
  loggedLines.clear();
}

void WriteReportToConsole(const char* text) {
  rt::WriteText(rt::Output, text);
}

void TerminateFromDos(uint8_t code) {
  rt::Halt(code);
}

// The local console stands aside while a child program has the terminal: the
// terminal is the user's again, and the door reads no keys from it until it is back.
void ConsoleStandsAside(bool aside) {
  if (aside) {
    host::SuspendTerminal();
    host::ThePoller().Remove(0);
  } else {
    host::ThePoller().Add(0);
    host::ResumeTerminal();
  }
}

// Headless, the sysop's shell goes to the client attached with the keys, on a pty.
int relaySlave = -1;
void RelayStandsAside(bool aside) {
  if (aside) {
    std::string term;
    relaySlave = host::StartShellRelay(&term);
    host::TheHostProcesses().SetRelayTerminal(relaySlave, term);
    return;
  }
  host::TheHostProcesses().SetRelayTerminal(-1);
  if (relaySlave >= 0) close(relaySlave);
  relaySlave = -1;
  host::EndShellRelay();
}

// Standard output is systemd's journal: JOURNAL_STREAM names its device and inode.
bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat st;
  if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(1, &st) != 0)
    return false;
  return st.st_dev == device && st.st_ino == inode;
}

// Without a terminal, what the program left on its screen goes to standard output as
// plain lines, so `tarnelix -? | less` shows the help; under a systemd unit, whose
// journal would get every call's screen, it goes to the node log instead (and nowhere
// without one).
void PrintScreenAsText() {
  std::string text = host::ScreenText(host::VideoScreen());
  if (StdoutIsJournal()) {
    if (!host::NodeLogOpen()) return;
    host::LogEvent("the screen at the end:");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      host::LogEvent("| " + text.substr(start, end - start));
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace pc

namespace host {

void PointAtHelp(int argc, char** argv, const char* text) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fprintf(stderr, "%s\n", text);
      return;
    }
  }
}

int BootAndRun(int argc, char** argv, void (*mainBlock)()) {
  using namespace pc;
  host::MachineSettings s;
  std::string error;
  if (!host::ReadSettings(&s, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 255;
  }
  if (!s.logFile.empty() && !host::OpenNodeLog(s.logFile, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 255;
  }
  host::SetLogNode(host::NodeFromSwitches(argc, argv));
  SetNodeEventSink(host::LogNodeEvent);
  if (host::NodeLogOpen()) {
    std::string start = "start: " + std::string(argv[0]);
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    host::LogEvent(start + " (pid " + std::to_string(getpid()) + ")");
  }
  // What else went wrong on the way out, said with the end.
  std::string endNotes;
  auto logEnd = [&endNotes](int code) {
    std::string reason = host::EndReasonText(code);
    if (host::FileSizeLimitMet()) endNotes += "; a write met the file-size limit (ulimit -f)";
    reason += endNotes;
    host::StopMonitor(code, reason);
    host::LogEvent("end: ErrorLevel " + std::to_string(code) + " (" + reason + ")");
    host::CloseNodeLog();
    return code;
  };

  ResetMachine();
  StartClock(s);
  SetHostWaiter(&host::ThePoller());
  InstallBios(s.machine == host::MachineChoice::kPs2 ? MachineKind::kPs2 : MachineKind::kAt);
  InstallPic();
  InstallVideo(s.video == host::VideoChoice::kMono  ? VideoKind::Mono
               : s.video == host::VideoChoice::kEga ? VideoKind::Ega
                                                    : VideoKind::Vga);
  InstallKeyboard();
  InstallSpeaker();
  InstallEms(s.emsKb);
  InstallXms(s.xmsKb);
  // From here on a signal from the BBS is recorded, even while a line waits for its
  // caller, and acted on once the program runs.
  host::InstallSignalHandlers();
  AddPump(&signalPump);
  // Published before a line waits for its caller, so the sysop sees the node waiting.
  std::string monitorWarning;
  bool monitorUp = host::StartMonitor(s.monitor.empty() ? nullptr : s.monitor.c_str(),
                                      host::NodeFromSwitches(argc, argv), &monitorWarning);
  bool lineUsesStdio = false;
  if (!StartSerialPorts(s, &lineUsesStdio)) {
    StopSerialPorts();
    return logEnd(255);
  }
  if (s.fossil) InstallFossil();
  // A door whose records cannot be read must not turn a caller's call into a local run.
  for (int n = 0; n < kComPortCount && !s.localFallback && !nodeStatus.callerLineCom; ++n)
    if (FindComPort(n + 1) && strcasecmp(s.comLine[n].c_str(), "none") != 0 &&
        strcasecmp(s.comLine[n].c_str(), "modem:none") != 0)
      nodeStatus.callerLineCom = uint8_t(n + 1);

  DosConfig dos;
  for (const auto& [letter, folder] : s.drives) dos.drives[letter - 'A'] = folder;
  dos.versionMajor = s.dosMajor;
  dos.versionMinor = s.dosMinor;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) dos.currentFolder = cwd;
  SetHostFiles(&host::TheHostFiles());
  // The drives a folder beyond DOS's reach needs are made before DOS starts: the door's
  // own folder first, so that it gets the first free letter, then those the
  // environment names.
  PlaceCurrentFolder(dos);
  std::vector<HostEnvironmentEntry> environment = DosEnvironment(dos);
  InstallDos(dos);
  SetTerminateHook(TerminateFromDos);
  SetHostProcesses(&host::TheHostProcesses());
  host::TheHostProcesses().SetLineDescriptors([] {
    std::vector<int> fds;
    for (int n = 1; n <= kComPortCount; ++n)
      if (ComPortEntry* p = FindComPort(n)) fds.push_back(HostDescriptorOf(p->line));
    return fds;
  });

  LoadRequest request;
  request.programPath = DosPathOf(argv[0]);
  for (int i = 1; i < argc; ++i) request.arguments.push_back(argv[i]);
  // Room in the block for what the kit sets (the shell's PROMPT) and the program's path.
  FitEnvironmentBlock(environment, 1024 + request.programPath.size() + 4);
  for (const HostEnvironmentEntry& e : environment)
    if (e.inBlock) request.environment.push_back(e.dos);
  SetHostEnvironment(std::move(environment));
  request.heapKb = s.heapKb;
  LoadResult loaded;
  if (!LoadProgram(request, loaded, &error)) {
    std::fprintf(stderr, "cannot load the program: %s\n", error.c_str());
    return logEnd(255);
  }
  rt::InitHeap(loaded.heapStart, loaded.heapParagraphs);

  host::ConsoleMode mode = s.console == host::ConsoleChoice::kTerminal ? host::ConsoleMode::Terminal
                           : s.console == host::ConsoleChoice::kHeadless
                               ? host::ConsoleMode::Headless
                               : host::ConsoleMode::Auto;
  bool stdoutIsLine = StandardOutputIsALine();
  if (lineUsesStdio || stdoutIsLine) mode = host::ConsoleMode::Headless;
  bool terminal = host::StartConsole(mode);
  std::string programName = argv[0];
  programName = programName.substr(programName.rfind('/') + 1);
  struct stat err;
  bool stderrIsCaller = fstat(2, &err) == 0 && S_ISSOCK(err.st_mode);
  if (!terminal && !stderrIsCaller) host::SetFatalEndsOnStderr(programName.c_str());
  if (stdoutIsLine) host::KeepStandardOutputLocal();
  if (terminal)
    SetConsoleAside(ConsoleStandsAside);
  else
    SetConsoleAside(RelayStandsAside);
  nodeStatus.shellReachable = terminal;
  host::SetMonitorTerminal(terminal);
  if (!monitorUp) {
    host::LogEvent(monitorWarning + ": the node's console is not published");
    if (!terminal) TellSysop(monitorWarning + ": the node's console is not published");
  }
  host::SetMonitorLineDescriber(DescribeLine);
  host::StartOtherNodes(host::MonitorSocketPath());
  // A socket on standard input is the caller's connection (inetd, a launcher), never
  // the sysop's keys.
  struct stat in;
  bool stdinIsSocket = fstat(0, &in) == 0 && S_ISSOCK(in.st_mode);
  if (!terminal && !lineUsesStdio && !isatty(0) && !stdinIsSocket) stdinKeys.Start();
  rt::InitStandardFiles();
  rt::InitCrt();
  rt::SetReportWriter(WriteReportToConsole);

  // A program's start-up may wait for a tick edge (the kit's delay calibration does):
  // the clock, a fraction of a tick ahead of the host's, has one come right away.
  AlignClockToTick(kStartTickLeadMicros);
  int code = rt::RunProgram(mainBlock);
  // Headless, the report on the screen reaches no sysop; standard error may.
  NodeEnd end = nodeStatus.endReason;
  if (!terminal && (end == NodeEnd::kRuntimeError || end == NodeEnd::kBadSwitch ||
                    end == NodeEnd::kBadNode || end == NodeEnd::kPortFailed ||
                    end == NodeEnd::kNoRecords || end == NodeEnd::kWriteBackFailed)) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    std::string hint = end == NodeEnd::kBadSwitch || end == NodeEnd::kBadNode
                           ? " ('" + name + " -?' shows the switches)"
                           : "";
    TellSysop(name + ": " + host::EndReasonText(code) + hint);
  }
  // A resident driver outlives the program; here the machine ends with it, so the
  // output it still holds goes out first.
  ReleaseFossilPorts();

  std::string dumpError;
  if (!s.screenDump.empty() && !host::WriteScreenDump(s.screenDump.c_str(), &dumpError)) {
    endNotes += "; the screen dump to " + s.screenDump + " failed: " + dumpError;
    if (!terminal)
      TellSysop(programName + ": the screen dump to " + s.screenDump + " failed: " + dumpError);
  }
  host::StopConsole();
  StopSerialPorts();
  if (!terminal && !lineUsesStdio && !stdoutIsLine) PrintScreenAsText();
  return logEnd(code);
}

}  // namespace host
