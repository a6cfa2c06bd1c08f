#include "tools/velkan/web_hub.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "host/monitor_folder.h"
#include "tools/velkan/monitor_client.h"

namespace velkan::web {

namespace {

namespace asio = boost::asio;
namespace mon = host::monitor;

// New doors are looked for this often while a browser looks.
constexpr auto kRescan = std::chrono::seconds(1);
// A door that has not said hello in this time is listed as not answering.
constexpr auto kAnswerTime = std::chrono::milliseconds(1000);

long Now() {
  return static_cast<long>(std::time(nullptr));
}

// From /proc: when the process started (Unix seconds) and whether it is stopped.
struct ProcessState {
  long startedAt = 0;
  bool stopped = false;
  bool gone = false;
};
ProcessState ReadProcess(long pid) {
  ProcessState p;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    p.gone = true;
    return p;
  }
  size_t close = text.rfind(')');
  if (close == std::string::npos) return p;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  fields >> state;
  p.stopped = state == "T" || state == "t";
  std::string skip;
  for (int i = 0; i < 18; ++i) fields >> skip;  // to field 22, the start in clock ticks
  unsigned long long ticks = 0;
  fields >> ticks;
  static long boot = [] {
    std::ifstream s("/proc/stat");
    std::string key;
    long v = 0;
    while (s >> key)
      if (key == "btime" && (s >> v)) return v;
    return 0L;
  }();
  long hz = sysconf(_SC_CLK_TCK);
  if (boot > 0 && hz > 0 && ticks > 0) p.startedAt = boot + static_cast<long>(ticks / hz);
  return p;
}

// The door's "since" (local time) as Unix seconds; now when it cannot be one.
long SinceSeconds(const std::string& since) {
  std::tm t{};
  if (strptime(since.c_str(), "%Y-%m-%d %H:%M:%S", &t) == nullptr) return Now();
  t.tm_isdst = -1;
  long s = static_cast<long>(std::mktime(&t));
  return s > 0 && s <= Now() ? s : Now();
}

// One connection to a door: a watch that follows its screen, or one that hands over keys.
struct Link {
  explicit Link(asio::io_context& io) : timer(io) {}
  velkan_tool::Connection connection;
  // A duplicate of the connection's descriptor for the event loop, so that either side
  // may close its own.
  std::unique_ptr<asio::posix::stream_descriptor> readable;
  asio::steady_timer timer;

  // Connected and hello said, without waiting for the answer; false with the reason.
  bool Open(asio::io_context& io, const std::string& path, mon::Mode mode, std::string& why) {
    if (!connection.Begin(path, mode, &why)) return false;
    int copy = dup(connection.Fd());
    if (copy < 0) {
      why = std::strerror(errno);
      return false;
    }
    readable = std::make_unique<asio::posix::stream_descriptor>(io, copy);
    return true;
  }
};

struct KeyJob {
  std::vector<host::BiosKey> keys;
  std::function<void(const std::string&)> done;
};

struct Watch {
  explicit Watch(asio::io_context& io) : link(io) {}
  std::string name, path, id;
  Link link;
  // Keys wait here, each batch through a connection of its own, as `velkan key` types.
  std::deque<KeyJob> keys;
  std::unique_ptr<Link> keyLink;
};

class MonitorHub : public NodeHub {
 public:
  explicit MonitorHub(asio::io_context& io) : io_(io), rescan_(io) {}

  void SetWatching(bool on) override {
    if (on == watching_) return;
    watching_ = on;
    if (on) {
      firstScan_ = true;
      Scan();
      return;
    }
    // No browser: no connections, no timer; the loop sleeps.
    rescan_.cancel();
    for (auto& [name, w] : watches_) FailKeys(*w, "velkan web is stopping");
    watches_.clear();
    nodes_.clear();
    endedPids_.clear();
  }

  const std::vector<NodeView>& Nodes() const override { return nodes_; }
  const std::string& Problem() const override { return problem_; }

  void SendKeys(const std::string& id, std::vector<host::BiosKey> keys,
                std::function<void(const std::string&)> done) override {
    const NodeView* n = Find(id);
    if (!n) return done("no node " + id);
    if (n->ended) return done("node " + id + " has ended");
    // Each try would wait in the queue of a door that takes nothing.
    if (!n->answering) return done("node " + id + " is not answering");
    auto w = watches_.find("node" + id);
    if (w == watches_.end()) return done("no node " + id);
    w->second->keys.push_back({std::move(keys), std::move(done)});
    if (w->second->keys.size() == 1) NextKeys(*w->second);
  }

 private:
  NodeView* ViewOf(const std::string& id) {
    auto v = std::find_if(nodes_.begin(), nodes_.end(),
                          [&](const NodeView& n) { return n.id == id && !n.ended; });
    return v == nodes_.end() ? nullptr : &*v;
  }

  void SetProblem(const std::string& p) {
    if (p == problem_) return;
    problem_ = p;
    if (!p.empty()) Log("cannot see the nodes: " + p);
  }

  static void Log(const std::string& what) {
    std::time_t t = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::cerr << when << " velkan web: " << what << std::endl;
  }

  void Scan() {
    if (!watching_) return;
    host::MonitorFolder folder;
    std::string error;
    std::vector<std::string> names;
    bool changed = false;
    std::string problem;
    if (!velkan_tool::FindFolder(folder, &error)) {
      problem = error;
    } else if (folder.path.empty()) {
      problem = "the node monitor is off (VPC_MONITOR=off)";
    } else if (DIR* d = opendir(folder.path.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    } else if (errno != ENOENT) {
      problem = folder.path + ": " + std::strerror(errno);
    }
    if (problem != problem_) changed = true;
    SetProblem(problem);
    for (const std::string& name : names) {
      int node = 0, pid = 0;
      if (!host::ParseNodeSocketName(name, node, pid) || watches_.count(name)) continue;
      auto w = std::make_unique<Watch>(io_);
      w->name = name;
      w->id = name.substr(4);
      w->path = folder.path + "/" + name;
      // A stale socket takes no connection; `velkan ls` is the one that cleans.
      std::string why;
      if (!w->link.Open(io_, w->path, mon::kWatch, why)) continue;
      long peer = w->link.connection.PeerPid();
      // The door that just ended may still answer for a moment before its socket goes.
      if (peer > 0 && endedPids_.count(peer)) continue;
      // A new door on a node takes the place of the one that ended there.
      nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                  [&](const NodeView& v) { return v.ended && v.node == node; }),
                   nodes_.end());
      NodeView view;
      view.id = w->id;
      view.node = node;
      view.pid = peer > 0 ? peer : pid;
      view.startedAt = ReadProcess(view.pid).startedAt;
      view.idleSince = Now();
      nodes_.push_back(view);
      // The doors found when the first page opens were running before: no news.
      if (onEvent && !firstScan_) onEvent(view.id, "started");
      Watch* raw = w.get();
      watches_[name] = std::move(w);
      WaitForHello(*raw);
      Arm(*raw);
      changed = true;
    }
    // A stopped door is said to be so; one that goes on again is answering once more.
    for (auto& [name, w] : watches_) {
      NodeView* v = ViewOf(w->id);
      if (!v || !w->link.connection.Welcomed()) continue;
      bool answering = !ReadProcess(v->pid).stopped;
      if (answering != v->answering) {
        v->answering = answering;
        changed = true;
      }
    }
    std::sort(nodes_.begin(), nodes_.end(), [](const NodeView& a, const NodeView& b) {
      return a.node != b.node ? a.node < b.node : a.id < b.id;
    });
    firstScan_ = false;
    if (changed && onChange) onChange();
    rescan_.expires_after(kRescan);
    rescan_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Scan();
    });
  }

  void WaitForHello(Watch& w) {
    w.link.timer.expires_after(kAnswerTime);
    w.link.timer.async_wait([this, name = w.name](const boost::system::error_code& ec) {
      if (ec) return;
      auto it = watches_.find(name);
      if (it == watches_.end() || it->second->link.connection.Welcomed()) return;
      if (NodeView* v = ViewOf(it->second->id)) {
        v->answering = false;
        if (onChange) onChange();
      }
    });
  }

  void Arm(Watch& w) {
    w.link.readable->async_wait(asio::posix::stream_descriptor::wait_read,
                                [this, name = w.name](const boost::system::error_code& ec) {
                                  if (ec) return;
                                  auto it = watches_.find(name);
                                  if (it == watches_.end()) return;
                                  Take(*it->second);
                                  if (onChange) onChange();
                                });
  }

  // What the connection holds now, into the node's view.
  void Take(Watch& w) {
    velkan_tool::Connection& c = w.link.connection;
    std::vector<mon::Message> got = c.Poll(0);
    NodeView* v = ViewOf(w.id);
    if (!v) return;
    for (const mon::Message& m : got)
      if (m.kind == mon::kBell && onEvent) onEvent(w.id, "bell");
    if (c.Welcomed()) v->answering = true;
    auto field = [&](const char* f) { return mon::StatusValue(c.Status(), f); };
    if (!c.Status().empty()) {
      if (long pid = std::atol(field("pid").c_str()); pid > 0) v->pid = pid;
      v->caller = field("caller");
      v->location = field("location");
      v->line = field("line");
      v->speed = field("speed");
      v->minutesLeft = field("minutes");
      v->level = field("level");
      std::string activity = field("activity"), since = field("since");
      if (activity != v->activity || since != v->since)
        v->idleSince = v->activity.empty() ? SinceSeconds(since) : Now();
      v->activity = activity;
      v->since = since;
    }
    const mon::RemoteScreen& s = c.Screen();
    if (s.Known()) {
      NodeScreen out;
      out.rows = s.Rows();
      out.cols = s.Cols();
      out.cells.resize(static_cast<size_t>(out.rows) * out.cols);
      for (int r = 0; r < out.rows; ++r)
        for (int col = 0; col < out.cols; ++col)
          out.cells[static_cast<size_t>(r) * out.cols + col] =
              static_cast<uint16_t>(s.Char(r, col) | s.Attr(r, col) << 8);
      out.cursorRow = s.Cursor().cursorRow;
      out.cursorCol = s.Cursor().cursorCol;
      out.cursorShown = !s.Cursor().cursorHidden;
      if (!v->haveScreen || !(out == v->screen)) {
        v->screen = std::move(out);
        ++v->screenChanges;
      }
      v->haveScreen = true;
    }
    if (!c.Open()) {
      v->ended = true;
      v->answering = true;
      endedPids_.insert(v->pid);
      v->endKnown = c.Ended();
      if (c.Ended()) {
        v->errorLevel = c.ErrorLevel();
        v->endReason = c.EndReason();
      } else {
        v->endReason =
            c.Goodbye().empty() ? "the door went away without a word (killed?)" : c.Goodbye();
      }
      if (onEvent) onEvent(w.id, "ended");
      FailKeys(w, "node " + w.id + " has ended");
      std::string name = w.name;
      watches_.erase(name);
      return;
    }
    Arm(w);
  }

  void FailKeys(Watch& w, const std::string& why) {
    std::deque<KeyJob> jobs;
    jobs.swap(w.keys);
    w.keyLink.reset();
    for (KeyJob& j : jobs) j.done(why);
  }

  // The first batch in the node's queue: connect, wait for the welcome (bounded), send.
  void NextKeys(Watch& w) {
    if (w.keys.empty()) return;
    w.keyLink = std::make_unique<Link>(io_);
    std::string why;
    if (!w.keyLink->Open(io_, w.path, mon::kAttach, why))
      return FinishKeys(w, "node " + w.id + ": " + why);
    std::string name = w.name;
    w.keyLink->timer.expires_after(kAnswerTime);
    w.keyLink->timer.async_wait([this, name](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto it = watches_.find(name); it != watches_.end())
        FinishKeys(*it->second, "node " + it->second->id + ": the door does not answer");
    });
    ArmKeys(w);
  }

  void ArmKeys(Watch& w) {
    Link* link = w.keyLink.get();
    link->readable->async_wait(
        asio::posix::stream_descriptor::wait_read,
        [this, name = w.name, link](const boost::system::error_code& ec) {
          if (ec) return;
          auto it = watches_.find(name);
          if (it == watches_.end() || it->second->keyLink.get() != link) return;
          Watch& w = *it->second;
          velkan_tool::Connection& c = link->connection;
          c.Poll(0);
          if (!c.Welcomed()) {
            if (!c.Open())
              return FinishKeys(
                  w, "node " + w.id + ": " +
                         (c.Goodbye().empty() ? "the door closed the connection" : c.Goodbye()));
            return ArmKeys(w);
          }
          if (c.GrantedMode() != mon::kAttach)
            return FinishKeys(w, "node " + w.id + ": " +
                                     (c.Notice().empty() ? "the keys are not ours" : c.Notice()));
          if (!c.SendKeys(w.keys.front().keys))
            return FinishKeys(w, "node " + w.id + ": the door closed the connection");
          FinishKeys(w, "");
        });
  }

  void FinishKeys(Watch& w, const std::string& error) {
    w.keyLink.reset();
    if (w.keys.empty()) return;
    KeyJob job = std::move(w.keys.front());
    w.keys.pop_front();
    std::string name = w.name;
    job.done(error);
    // done may have changed what there is; look the node up again.
    if (auto it = watches_.find(name); it != watches_.end()) NextKeys(*it->second);
  }

  asio::io_context& io_;
  asio::steady_timer rescan_;
  bool watching_ = false;
  bool firstScan_ = false;
  std::map<std::string, std::unique_ptr<Watch>> watches_;  // by socket name
  std::vector<NodeView> nodes_;
  std::set<long> endedPids_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<NodeHub> MakeMonitorHub(asio::io_context& io) {
  return std::make_unique<MonitorHub>(io);
}

}  // namespace velkan::web
