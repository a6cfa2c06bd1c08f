// The board's other nodes as the program asks about them: who is on each and what the
// door there is doing, from what those nodes publish for the sysop's tools. The host
// answers a query in the background while the program goes on with its waits, so two
// nodes asking about each other at once never wait on each other.
#pragma once
#include <cstdint>

#include "pc/node_status.h"

namespace pc {

struct OtherNode {
  uint8_t node = 0;
  NodeText callerName;
  NodeText activity;          // as the sysop's list names it: "key wait", "chat"
  int64_t activitySince = 0;  // local calendar micros, 0 when not told
};

// The host's side.
class OtherNodesSource {
 public:
  virtual ~OtherNodesSource() = default;
  // Asks every other node; a query still running is dropped first.
  virtual void StartQuery() = 0;
  // Takes in what came; true once every node has answered or the time is up.
  virtual bool QueryDone() = 0;
  // The answers, in node order; how many were written (at most max).
  virtual int Answers(OtherNode* nodes, int max) = 0;
};
void SetOtherNodesSource(OtherNodesSource* source);

// The program's side; with no source the board has no other nodes.
void StartOtherNodesQuery();
bool OtherNodesQueryDone();
int OtherNodesAnswers(OtherNode* nodes, int max);

}  // namespace pc
