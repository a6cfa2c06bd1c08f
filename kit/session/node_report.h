// The call as the sysop's tools outside the machine see it: who is on, how much time and
// which level they have, what the door is doing and why it ended, kept in the machine's
// node-status record where the kit's state changes.
#pragma once
#include <cstdint>

#include "pc/node_status.h"
#include "rt/counted_string.h"

namespace velkan {

// The caller, the line and the limits as the session start-up found them.
void ReportCaller();
// The time left and the level, after the sysop's keys or a key wait's pass changed them.
void ReportMinutesLeft(int16_t minutes);
void ReportLevel();
// Sets what the door is doing; returns what it was doing, to be put back.
pc::NodeActivity ReportActivity(pc::NodeActivity activity);
// An event for the node's log.
void ReportEvent(const rt::CountedString& text);
// Why the call ends, decided just before the program ends.
void ReportEnd(pc::NodeEnd reason, const rt::CountedString& detail = rt::CountedString());

// Puts the activity back when it goes out of scope, whatever way that happens.
class ActivityScope {
 public:
  explicit ActivityScope(pc::NodeActivity activity) : before_(ReportActivity(activity)) {}
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
  ~ActivityScope() { ReportActivity(before_); }

 private:
  pc::NodeActivity before_;
};

}  // namespace velkan
