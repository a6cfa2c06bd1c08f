/*
 * Passes the program's node queries to whichever host source was last set.
 */
#include "pc/other_nodes.h"

namespace pc {

namespace {
OtherNodesSource* source = nullptr;
}

void SetOtherNodesSource(OtherNodesSource* s) {
  source = s;
}

void StartOtherNodesQuery() {
  if (source) source->StartQuery();
}

bool OtherNodesQueryDone() {
  // Without a source this is true, so polling ends.
  return !source || source->QueryDone();
}

int OtherNodesAnswers(OtherNode* nodes, int max) {
  return source ? source->Answers(nodes, max) : 0;
}

}  // namespace pc
