// What `velkan web` knows of the running nodes: their status, their screens and how their
// calls ended, kept up to date from the monitor sockets while a browser looks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velkan::web {

struct NodeScreen {
  int rows = 25;
  int cols = 80;
  std::vector<uint16_t> cells;  // per cell: CP437 byte | attribute << 8, row by row
  int cursorRow = 0;            // 0-based
  int cursorCol = 0;
  bool cursorShown = true;
  bool operator==(const NodeScreen&) const = default;
};

struct NodeView {
  std::string id;  // as `velkan` takes it: "1", or "1-4242" for a second door on node 1
  int node = 0;
  long pid = 0;
  // As the node's status gives them; minutesLeft is empty when no time limit is watched.
  std::string caller, location, line, speed, minutesLeft, level, activity, since;
  bool ended = false;
  int errorLevel = 0;  // -1: the door went away without saying
  std::string endReason;
  bool haveScreen = false;
  NodeScreen screen;
};

class NodeHub {
 public:
  virtual ~NodeHub() = default;
  // On while at least one browser listens: only then are the nodes watched at all.
  virtual void SetWatching(bool on) = 0;
  // In node order; ended nodes stay listed until a new door takes their place.
  virtual const std::vector<NodeView>& Nodes() const = 0;
  // Keys by their tmux names, or literal text; an empty result means sent, anything else
  // says why not.
  virtual std::string SendKeys(const std::string& id, const std::vector<std::string>& names,
                               const std::string& text) = 0;
  // Called by the hub whenever something it shows changed.
  std::function<void()> onChange;

  const NodeView* Find(const std::string& id) const {
    for (const NodeView& n : Nodes())
      if (n.id == id) return &n;
    return nullptr;
  }
};

}  // namespace velkan::web
