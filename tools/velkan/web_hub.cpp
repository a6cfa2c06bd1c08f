/*
 * Keeps one watch connection to each node it finds while a browser looks, and copies what arrives
 * into NodeView entries. SetWatching(true) starts Scan, which connects to new sockets and sets a
 * timer to run itself again. Arm waits for a connection to become readable, then polls it, calls
 * Take and reports through onChange; Take arms the next wait or marks the node as ended. Nothing
 * is locked, so calls into the hub and the io_context's handlers must run on one thread. Keys
 * travel over a separate, short-lived attach connection.
 */
#include "tools/velkan/web_hub.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <set>

#include "host/monitor_folder.h"
#include "tools/velkan/monitor_client.h"

namespace velkan::web {

namespace {

namespace asio = boost::asio;
namespace mon = host::monitor;

// New doors are looked for this often while a browser looks.
constexpr auto kRescan = std::chrono::seconds(1);
// Connect blocks the event loop while it waits, so a silent door can hold up the browsers for this
// long.
constexpr int kConnectMs = 1000;

// One node's watch connection, read in the event loop.
struct Watch {
  std::string path;
  velkan_tool::Connection connection;
  // A duplicate of the connection's descriptor for the event loop, so that either side
  // may close its own.
  std::unique_ptr<asio::posix::stream_descriptor> readable;
};

// A watch is keyed by socket name, "node1-4242", and its view by the same name without "node",
// "1-4242". A view outlives its watch: an ended node stays in nodes_ until a new door comes on
// that node or watching stops.
class MonitorHub : public NodeHub {
 public:
  explicit MonitorHub(asio::io_context& io) : io_(io), rescan_(io) {}

  void SetWatching(bool on) override {
    if (on == watching_) return;
    watching_ = on;
    if (on) {
      Scan();
      return;
    }
    // No browser: no connections, no timer; the loop sleeps.
    rescan_.cancel();
    // Destroying the descriptors aborts their pending waits, whose handlers then return on the
    // error code without touching the hub.
    watches_.clear();
    nodes_.clear();
    endedPids_.clear();
  }

  const std::vector<NodeView>& Nodes() const override { return nodes_; }

  // Returns an empty string on success, else the reason. Names are typed before the text, and all
  // of them are decoded before connecting, so a bad name sends nothing.
  std::string SendKeys(const std::string& id, const std::vector<std::string>& names,
                       const std::string& text) override {
    const NodeView* n = Find(id);
    if (!n) return "no node " + id;
    if (n->ended) return "node " + id + " has ended";
    std::vector<host::BiosKey> keys;
    for (const std::string& name : names) {
      std::string error;
      if (!velkan_tool::KeysOfName(name, keys, &error)) return error;
    }
    std::vector<host::BiosKey> typed = velkan_tool::KeysOfText(text);
    keys.insert(keys.end(), typed.begin(), typed.end());
    if (keys.empty()) return "no keys";
    // As `velkan key` types: a connection that holds the keys for as long as it takes.
    velkan_tool::Connection c;
    std::string error;
    if (!c.Connect(PathOf(id), mon::kAttach, &error, kConnectMs))
      return "node " + id + ": " + error;
    if (c.GrantedMode() != mon::kAttach)
      return "node " + id + ": " + (c.Notice().empty() ? "the keys are not ours" : c.Notice());
    if (!c.SendKeys(keys)) return "node " + id + ": the door closed the connection";
    return "";
  }

 private:
  std::string PathOf(const std::string& id) {
    auto w = watches_.find("node" + id);
    return w == watches_.end() ? "" : w->second->path;
  }

  void Scan() {
    // Cancelling the timer cannot call back a handler that is already queued, so a Scan may still
    // arrive after watching was turned off.
    if (!watching_) return;
    host::MonitorFolder folder;
    std::string error;
    std::vector<std::string> names;
    if (velkan_tool::FindFolder(folder, &error) && !folder.path.empty()) {
      if (DIR* d = opendir(folder.path.c_str())) {
        while (dirent* e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
      }
    }
    bool changed = false;
    for (const std::string& name : names) {
      int node = 0, pid = 0;
      // Names already watched are skipped, so each further Scan connects only to sockets it has no
      // watch for.
      if (!host::ParseNodeSocketName(name, node, pid) || watches_.count(name)) continue;
      auto w = std::make_unique<Watch>();
      w->path = folder.path + "/" + name;
      std::string why;
      // A stale socket answers nothing; `velkan ls` is the one that cleans.
      if (!w->connection.Connect(w->path, mon::kWatch, &why, kConnectMs)) continue;
      // The door that just ended may still answer for a moment before its socket goes.
      if (endedPids_.count(w->connection.Pid())) continue;
      int fd = dup(w->connection.Fd());
      if (fd < 0) continue;
      w->readable = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
      // A new door on a node takes the place of the one that ended there.
      std::string id = name.substr(4);
      // Only ended views go. Two living doors on one node, such as node2 and node2-4242, are shown
      // side by side.
      nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                  [&](const NodeView& v) { return v.ended && v.node == node; }),
                   nodes_.end());
      NodeView view;
      view.id = id;
      view.node = node;
      nodes_.push_back(view);
      // The move below empties w, so the pointer is taken first. Take may erase the entry if the
      // door has already closed, so raw must not be used after it.
      Watch* raw = w.get();
      watches_[name] = std::move(w);
      Take(name, *raw);
      changed = true;
    }
    std::sort(nodes_.begin(), nodes_.end(), [](const NodeView& a, const NodeView& b) {
      return a.node != b.node ? a.node < b.node : a.id < b.id;
    });
    if (changed && onChange) onChange();
    // Set after the scan is done, so the pause counts from its end and slow connects cannot make
    // scans pile up.
    rescan_.expires_after(kRescan);
    rescan_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Scan();
    });
  }

  // Each wait reports once, so Take has to call this again after every read. The handler keeps the
  // name and not the Watch, which may be gone by the time it runs.
  void Arm(const std::string& name, Watch& w) {
    w.readable->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this, name](const boost::system::error_code& ec) {
                             if (ec) return;
                             auto it = watches_.find(name);
                             if (it == watches_.end()) return;
                             // The descriptor is already readable, so a zero timeout is enough and
                             // the event loop is never held up.
                             it->second->connection.Poll(0);
                             Take(name, *it->second);
                             if (onChange) onChange();
                           });
  }

  // What the connection holds now, into the node's view.
  void Take(const std::string& name, Watch& w) {
    std::string id = name.substr(4);
    auto v = std::find_if(nodes_.begin(), nodes_.end(),
                          [&](const NodeView& n) { return n.id == id && !n.ended; });
    if (v == nodes_.end()) return;
    const velkan_tool::Connection& c = w.connection;
    auto field = [&](const char* f) { return mon::StatusValue(c.Status(), f); };
    // Until the first status arrives the fields keep their defaults instead of being overwritten
    // with empty text.
    if (!c.Status().empty()) {
      v->pid = std::atol(field("pid").c_str());
      v->caller = field("caller");
      v->location = field("location");
      v->line = field("line");
      v->speed = field("speed");
      v->minutesLeft = field("minutes");
      v->level = field("level");
      v->activity = field("activity");
      v->since = field("since");
    }
    const mon::RemoteScreen& s = c.Screen();
    if (s.Known()) {
      NodeScreen& out = v->screen;
      out.rows = s.Rows();
      out.cols = s.Cols();
      // Cells lie row after row, so at 80 columns row 1, column 5 is index 85. Each holds the
      // character in its low byte and the attribute in its high byte: 0x41 with 0x1F gives 0x1F41.
      out.cells.resize(static_cast<size_t>(out.rows) * out.cols);
      for (int r = 0; r < out.rows; ++r)
        for (int col = 0; col < out.cols; ++col)
          out.cells[static_cast<size_t>(r) * out.cols + col] =
              static_cast<uint16_t>(s.Char(r, col) | s.Attr(r, col) << 8);
      out.cursorRow = s.Cursor().cursorRow;
      out.cursorCol = s.Cursor().cursorCol;
      out.cursorShown = !s.Cursor().cursorHidden;
      v->haveScreen = true;
    }
    // Checked after the copying above, so an ended node keeps its last status and screen on view.
    if (!c.Open()) {
      v->ended = true;
      endedPids_.insert(c.Pid());
      if (c.Ended()) {
        v->errorLevel = c.ErrorLevel();
        v->endReason = c.EndReason();
      } else {
        // -1 stands for no ErrorLevel, as the door never sent its end message.
        v->errorLevel = -1;
        v->endReason = c.Goodbye().empty() ? "the door went away without a word" : c.Goodbye();
      }
      // This destroys the connection that w and c refer to, so nothing may use them afterwards.
      watches_.erase(name);
      return;
    }
    Arm(name, w);
  }

  asio::io_context& io_;
  asio::steady_timer rescan_;
  bool watching_ = false;
  std::map<std::string, std::unique_ptr<Watch>> watches_;  // by socket name
  std::vector<NodeView> nodes_;
  // Pids whose connection closed while watching; Scan does not take them up again until watching
  // is turned off and the set is cleared.
  std::set<int> endedPids_;
};

}  // namespace

std::unique_ptr<NodeHub> MakeMonitorHub(asio::io_context& io) {
  return std::make_unique<MonitorHub>(io);
}

}  // namespace velkan::web
