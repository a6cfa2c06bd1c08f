/*
 * Asks the other nodes what they are doing, waits without hogging the processor, and turns their
 * answers into texts ready for display.
 */
#include "kit/session/who_is_on.h"

#include "kit/output/output_pipeline.h"
#include "kit/util/text_helpers.h"
#include "pc/other_nodes.h"

namespace velkan {

namespace {

rt::CountedString TextOf(const pc::NodeText& t) {
  rt::CountedString s;
  s.Append(t.text, t.length);
  return s;
}

rt::CountedString ClockText(int64_t localMicros) {
  if (localMicros <= 0) return rt::CountedString();
  // Takes the time of day from microseconds: 54185 seconds past midnight become "15:03", 185
  // seconds "0:03".
  int64_t secondOfDay = localMicros / 1000000 % 86400;
  rt::CountedString s = NumberText(int32_t(secondOfDay / 3600), 0);
  s += ':';
  int32_t minute = int32_t(secondOfDay / 60 % 60);
  if (minute < 10) s += '0';
  s += NumberText(minute, 0);
  return s;
}

}  // namespace

uint8_t WhoIsOn(NodeOnline* nodes, uint8_t max) {
  pc::StartOtherNodesQuery();
  while (!pc::OtherNodesQueryDone()) {
    if (CarrierLost()) ExitOnLostCarrier();
    GiveUpTimeSlice();
  }
  pc::OtherNode answers[maxNodesOnline];
  // The smaller limit wins: max protects the caller's array, maxNodesOnline the local one.
  int n = pc::OtherNodesAnswers(answers, max < maxNodesOnline ? max : maxNodesOnline);
  for (int i = 0; i < n; ++i) {
    nodes[i].node = answers[i].node;
    nodes[i].caller = TextOf(answers[i].callerName);
    nodes[i].activity = TextOf(answers[i].activity);
    nodes[i].since = ClockText(answers[i].activitySince);
  }
  return uint8_t(n);
}

}  // namespace velkan
