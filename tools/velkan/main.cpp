// the `velkan` program: the sysop's tool for the running nodes: list them, print a node's
// screen, type keys on its local keyboard, watch it or attach to it.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/screen_text.h"
#include "tools/velkan/attach.h"
#include "tools/velkan/monitor_client.h"
#include "tools/velkan/web_command.h"

namespace {

using velkan_tool::Connection;
using velkan_tool::NodeInfo;
namespace mon = host::monitor;

// Printed alone for help and after the message of a bad command line. A key name accepted by
// KeysOfName but missing here still works, since this text drives no parsing.
const char kUsage[] =
    "usage: velkan [ls [--json]]\n"
    "       velkan screen NODE [-e | --dump]\n"
    "       velkan key NODE [-l TEXT | KEY]...\n"
    "       velkan attach [-f] NODE\n"
    "       velkan watch NODE\n"
    "       velkan web [--listen ADDRESS:PORT] [--tls-cert FILE --tls-key FILE] [--read-only]\n"
    "NODE is N, nodeN or nodeN-PID. KEY is named as tmux names it: F1..F10, S-Up, S-PPage,\n"
    "S-IC, M-c, Enter, Escape; -l TEXT types TEXT as it stands. In attach and watch,\n"
    "Ctrl+] detaches. The monitor folder is VPC_MONITOR, else $XDG_RUNTIME_DIR/velkan,\n"
    "else /tmp/velkan-UID. See velkan(1).\n";

// Yields 1 so that a command can write `return Fail(...)` and have it become the program's exit
// code.
int Fail(const std::string& text) {
  std::fprintf(stderr, "velkan: %s\n", text.c_str());
  return 1;
}

// True with an empty path means publishing is off, not that a folder was found, so List and Open
// both test the path before using it.
bool Folder(std::string& path, std::string& error) {
  host::MonitorFolder folder;
  if (!velkan_tool::FindFolder(folder, &error)) return false;
  path = folder.path;
  return true;
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The fields that are numbers go out as numbers; empty ones as null.
bool NumericField(const std::string& name) {
  // List writes the values of these fields without quotes, just as the door sent them, so a name
  // belongs here only when its value is a JSON number or empty.
  return name == "node" || name == "pid" || name == "speed" || name == "minutes" || name == "level";
}

// Cut or padded to the width, counted in characters, not bytes.
std::string Column(const std::string& utf8, size_t width) {
  // The loop stops once chars reaches width, so the padding count below cannot go under zero.
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < utf8.size() && chars < width;) {
    size_t n = 1;
    auto c = uint8_t(utf8[i]);
    // The lead byte tells how many bytes to copy for one character: 0xC3, the start of "é", takes
    // two bytes but counts as one column. A sequence cut short at the end is no trouble, as append
    // stops at the end of the string.
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    out.append(utf8, i, n);
    i += n;
    ++chars;
  }
  out.append(width - chars, ' ');
  return out;
}

// The local date today, as the status writes it.
std::string Today() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &t);
  return buf;
}

// Two lines a node, so every field fits 80 columns.
void PrintTable(const std::vector<NodeInfo>& nodes) {
  std::printf("%-12s %-7s %-4s %-12s %-20s %s\n", "NODE", "PID", "BBS", "DOOR", "CALLER",
              "LOCATION");
  std::printf("  %-25s %-6s %-4s %-5s %-11s %s\n", "LINE", "SPEED", "MIN", "LEVEL", "ACTIVITY",
              "SINCE");
  std::string today = Today();
  for (const NodeInfo& n : nodes) {
    auto v = [&](const char* name) { return mon::StatusValue(n.status, name); };
    std::string pid = n.pid > 0 ? std::to_string(n.pid) : "?";
    std::string first = Column(n.name, 12) + " " + Column(pid, 7) + " ";
    if (!n.answering) {
      std::printf("%snot answering%s\n", first.c_str(),
                  n.why.empty() ? " (stopped or hung)" : (": " + n.why).c_str());
      continue;
    }
    first += Column(v("bbsnode"), 4) + " " + Column(v("door"), 12) + " " + Column(v("caller"), 20) +
             " " + Column(v("location"), 19);
    std::string since = velkan_tool::SinceColumn(v("since"), today);
    std::string second = "  " + Column(v("line"), 25) + " " + Column(v("speed"), 6) + " " +
                         Column(v("minutes"), 4) + " " + Column(v("level"), 5) + " " +
                         Column(v("activity"), 11) + " " + since;
    for (std::string* row : {&first, &second}) {
      while (!row->empty() && row->back() == ' ') row->pop_back();
      std::printf("%s\n", row->c_str());
    }
  }
}

int List(bool json) {
  std::string folder, error;
  host::MonitorFolder found;
  if (!velkan_tool::FindFolder(found, &error)) {
    if (found.missing.empty()) return Fail(error);
    if (json) {
      std::fputs("[]\n", stdout);
    } else {
      std::printf("No door is running (no monitor folder %s yet).\n", found.missing.c_str());
    }
    return 0;
  }
  folder = found.path;
  if (folder.empty()) return Fail("VPC_MONITOR is off: no node publishes its console");
  std::vector<NodeInfo> nodes = velkan_tool::ListNodes(folder, true, &error);
  if (!error.empty()) return Fail(error);
  if (json) {
    std::string out = "[";
    for (size_t i = 0; i < nodes.size(); ++i) {
      out += i ? ",\n {" : "{";
      bool first = true;
      if (!nodes[i].answering) {
        out += "\"socket\": " + JsonText(nodes[i].name) +
               ", \"pid\": " + (nodes[i].pid > 0 ? std::to_string(nodes[i].pid) : "null") +
               ", \"answering\": false}";
        continue;
      }
      for (const auto& [name, value] : nodes[i].status) {
        out += (first ? "" : ", ") + JsonText(name) + ": ";
        first = false;
        if (NumericField(name))
          out += value.empty() ? "null" : value;
        else
          out += JsonText(value);
      }
      out += "}";
    }
    out += "]\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (nodes.empty()) {
    std::printf("No node is running (monitor folder %s).\n", folder.c_str());
    return 0;
  }
  PrintTable(nodes);
  return 0;
}

bool Open(const std::string& nodeName, mon::Mode mode, Connection& c, std::string& error,
          uint16_t rows = 0, uint16_t cols = 0) {
  std::string folder, path;
  if (!Folder(folder, error)) return false;
  if (folder.empty()) {
    error = "VPC_MONITOR is off: no node publishes its console";
    return false;
  }
  if (!velkan_tool::ResolveNode(folder, nodeName, path, &error)) return false;
  if (!c.Connect(path, mode, &error, 1500, rows, cols)) {
    if (error == "stale") error = nodeName + ": the door is gone (a stale socket)";
    return false;
  }
  return true;
}

// argv begins after the subcommand here, so index 0 is already an option or the node.
int Screen(int argc, char** argv) {
  std::string nodeName;
  host::ScreenForm form = host::ScreenForm::kLines;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-e")
      form = host::ScreenForm::kColoured;
    else if (a == "--dump")
      form = host::ScreenForm::kDump;
    else if (nodeName.empty() && a[0] != '-')
      nodeName = a;
    else
      return Fail("screen: unexpected \"" + a + "\"\n" + kUsage);
  }
  if (nodeName.empty()) return Fail(std::string("screen: which node?\n") + kUsage);
  Connection c;
  std::string error;
  if (!Open(nodeName, mon::kQuery, c, error)) return Fail(error);
  while (c.Open() && !c.Screen().Known()) c.Poll(3000);
  // The loop above ends when a screen is known or the connection has closed, so having none here
  // means that the door closed first.
  if (!c.Screen().Known()) return Fail(nodeName + ": no screen came");
  host::ScreenTextOptions o;
  o.form = form;
  // A dump keeps the blank rows at the bottom, so its row count does not depend on what the screen
  // shows.
  if (form == host::ScreenForm::kDump) o.dropBlankRowsAtEnd = false;
  std::fputs(host::ScreenText(c.Screen(), o).c_str(), stdout);
  return 0;
}

// All arguments are turned into keys before the connection is made, so a misspelt name at the end
// means that nothing is typed at all.
int Key(int argc, char** argv) {
  if (argc < 1) return Fail(std::string("key: which node?\n") + kUsage);
  std::string nodeName = argv[0];
  std::vector<host::BiosKey> keys;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-l") {
      if (i + 1 >= argc) return Fail("key: -l needs a text");
      // Stepping i here takes the text as it stands, even when it starts with a dash or spells a
      // key's name.
      std::vector<host::BiosKey> text = velkan_tool::KeysOfText(argv[++i]);
      keys.insert(keys.end(), text.begin(), text.end());
      continue;
    }
    std::string error;
    if (!velkan_tool::KeysOfName(a, keys, &error)) return Fail("key: " + error);
  }
  if (keys.empty()) return Fail(std::string("key: no keys given\n") + kUsage);
  Connection c;
  std::string error;
  if (!Open(nodeName, mon::kAttach, c, error)) return Fail(error);
  // The door may welcome the client in another mode than the one asked for; keys are sent only
  // when kAttach was granted, and the door's notice, if there is one, gives the reason.
  if (c.GrantedMode() != mon::kAttach)
    return Fail(nodeName + ": " + (c.Notice().empty() ? "the keys are not ours" : c.Notice()));
  if (!c.SendKeys(keys)) return Fail(nodeName + ": the door closed the connection");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "ls";
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "ls" || cmd == "--json") {
    // `velkan --json` alone means `velkan ls --json`.
    bool json = cmd == "--json";
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0)
        json = true;
      else
        return Fail(std::string("ls: unexpected \"") + argv[i] + "\"\n" + kUsage);
    }
    return List(json);
  }
  // These commands are reached only with a word in argv[1], so argc - 2 is never negative. `web`
  // is handed one argument more, because WebCommand expects its own name at index 0.
  if (cmd == "screen") return Screen(argc - 2, argv + 2);
  if (cmd == "key") return Key(argc - 2, argv + 2);
  if (cmd == "web") return velkan::web::WebCommand(argc - 1, argv + 1);
  if (cmd == "attach" || cmd == "watch") {
    bool force = false;
    std::string nodeName;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-f" && cmd == "attach")
        force = true;
      else if (nodeName.empty() && a[0] != '-')
        nodeName = a;
      else
        return Fail(cmd + ": unexpected \"" + a + "\"\n" + kUsage);
    }
    if (nodeName.empty()) return Fail(cmd + ": which node?\n" + kUsage);
    // -f is accepted for attach alone, so force cannot be set when the command is watch.
    mon::Mode mode = cmd == "watch" ? mon::kWatch : force ? mon::kForce : mon::kAttach;
    return velkan_tool::RunAttach(nodeName, mode);
  }
  return Fail("unknown command \"" + cmd + "\"\n" + kUsage);
}
