// What the program tells the machine about its call, for the sysop's tools outside it:
// a plain record the program fills where its state changes, read by the host's node
// monitor and node log. The program never waits on it and nothing comes back through it.
#pragma once
#include <cstdint>
#include <cstring>

namespace pc {

// What the door is doing, as the sysop's list shows it.
enum class NodeActivity : uint8_t {
  kStarting,
  kOutput,      // writing to the caller
  kKeyWait,     // waiting for a key
  kMorePrompt,  // at a More prompt
  kChat,        // the sysop's chat
  kTypeFile,    // the sysop's type-file prompt (Alt+T)
  kShell,       // the sysop's DOS shell (Alt+J)
  kEnding,
};

// Why the call ended, chosen where the program decides to end it.
enum class NodeEnd : uint8_t {
  kNone,       // not decided (a plain end of the program)
  kCallerKey,  // the door's normal end after the caller's key
  kTimeLimit,
  kInactivity,
  kCarrierLost,
  kBbsSignal,     // the BBS hung up (a signal)
  kSysopHangUp,   // Alt+H
  kLockOut,       // Alt+L
  kThrowOut,      // Alt+Q
  kRuntimeError,  // endDetail: number, text and address
  kPortFailed,    // endDetail: the message, with the error code
  kBadSwitch,
  kBadNode,
  kHelpShown,
  kNoSwapIn,         // the door could not come back after a DOS shell
  kNoRecords,        // endDetail: the drop file or configuration a caller's line needs, and why
  kWriteBackFailed,  // endDetail: the record's file and its error
};

// A text of the record: CP437 bytes.
struct NodeText {
  uint8_t length = 0;
  uint8_t text[80] = {};
  void Set(const uint8_t* bytes, size_t n) {
    if (n > sizeof text) n = sizeof text;
    std::memcpy(text, bytes, n);
    length = uint8_t(n);
  }
};

struct NodeStatus {
  NodeText callerName;
  NodeText callerLocation;
  uint8_t comPort = 0;        // the caller's COM port, 0 for a local run
  uint32_t connectSpeed = 0;  // the caller's speed as the drop file gives it
  bool timeLimited = false;   // minutesLeft is watched
  int16_t minutesLeft = 0;
  uint16_t securityLevel = 0;
  uint8_t bbsNode = 0;  // the node number of the BBS's drop file, 0 when unknown
  NodeActivity activity = NodeActivity::kStarting;
  int64_t activitySince = 0;  // local calendar micros of the host's clock
  NodeEnd endReason = NodeEnd::kNone;
  NodeText endDetail;
  uint32_t changes = 0;  // grows at every change of the record's fields
  // Set by the host: the sysop has a terminal for a shell (the door's own, or one
  // attached through the monitor).
  bool shellReachable = true;
  // Set by the host: the first COM port with a caller's line behind it (0: none, or the
  // sysop lets such a door run locally when its records cannot be read).
  uint8_t callerLineCom = 0;
};

extern NodeStatus nodeStatus;

// Sets the activity and when it began; returns the one before, so a nested activity
// (a More prompt inside a file display) can put it back.
NodeActivity SetNodeActivity(NodeActivity activity);
// The end reason, with an optional detail text of n bytes.
void SetNodeEnd(NodeEnd reason, const uint8_t* detail = nullptr, size_t n = 0);
// An event for the node's log, as a text of n CP437 bytes (the host writes it down).
void NodeEvent(const uint8_t* text, size_t n);

// After the program changed the record's fields by hand.
inline void NodeStatusChanged() {
  ++nodeStatus.changes;
}

// The host's side: where the events go (none: they are dropped).
using NodeEventSink = void (*)(const uint8_t* text, size_t n);
void SetNodeEventSink(NodeEventSink sink);

}  // namespace pc
