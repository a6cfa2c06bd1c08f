// What `velkan web` knows of the running nodes: their status, their screens and how their
// calls ended, kept up to date from the monitor sockets while a browser looks.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/key_decoder.h"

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
  // False while the door does not answer (stopped, or too busy to say hello).
  bool answering = true;
  long startedAt = 0;  // the door's start, Unix seconds (0: not known)
  long idleSince = 0;  // when its activity last changed, Unix seconds
  bool ended = false;
  bool endKnown = false;  // the door said how it ended; else it went away without a word
  int errorLevel = 0;
  std::string endReason;
  bool haveScreen = false;
  NodeScreen screen;
  uint32_t screenChanges = 0;  // grows with every change of the screen
};

class NodeHub {
 public:
  virtual ~NodeHub() = default;
  // On while at least one browser listens: only then are the nodes watched at all.
  virtual void SetWatching(bool on) = 0;
  // In node order; ended nodes stay listed until a new door takes their place.
  virtual const std::vector<NodeView>& Nodes() const = 0;
  // Why no node can be seen at all (the monitor folder is unusable); empty when fine.
  virtual const std::string& Problem() const = 0;
  // Queues keys for a node; done gets an empty text once they were handed over, else why
  // not. Every node has its own queue: a door that does not answer holds up only its own.
  virtual void SendKeys(const std::string& id, std::vector<host::BiosKey> keys,
                        std::function<void(const std::string& error)> done) = 0;
  // Called by the hub whenever something it shows changed.
  std::function<void()> onChange;
  // Called for an event the sysop is told of at once (a call's start or end, a bell).
  std::function<void(const std::string& id, const std::string& what)> onEvent;

  const NodeView* Find(const std::string& id) const {
    for (const NodeView& n : Nodes())
      if (n.id == id) return &n;
    return nullptr;
  }
};

}  // namespace velkan::web
