/*
 * Holds the node's status record and hands log events to the host's sink; the setters count a
 * change once their fields are stored.
 */
#include "pc/node_status.h"

#include "pc/clock.h"

namespace pc {

NodeStatus nodeStatus;

namespace {
NodeEventSink eventSink = nullptr;
}

void SetNodeEventSink(NodeEventSink sink) {
  eventSink = sink;
}

void NodeEvent(const uint8_t* text, size_t n) {
  if (eventSink) eventSink(text, n);
}

NodeActivity SetNodeActivity(NodeActivity activity) {
  NodeActivity before = nodeStatus.activity;
  // Setting the same activity again keeps its start time and counts no change.
  if (activity == before) return before;
  nodeStatus.activity = activity;
  HostClock* clock = GetHostClock();
  nodeStatus.activitySince = clock ? clock->LocalMicros() : 0;
  NodeStatusChanged();
  return before;
}

void SetNodeEnd(NodeEnd reason, const uint8_t* detail, size_t n) {
  nodeStatus.endReason = reason;
  // Without a detail the length becomes 0, which drops an earlier reason's text.
  nodeStatus.endDetail.Set(detail, detail ? n : 0);
  NodeStatusChanged();
}

}  // namespace pc
