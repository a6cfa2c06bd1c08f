/*
 * Copies the call's state into the machine's node-status record. Fields written here directly are
 * followed by one change notice, while activity, events and the end reason go through the
 * machine's own calls.
 */
#include "kit/session/node_report.h"

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/records.h"
#include "kit/session/door_session.h"

namespace velkan {

namespace {

void SetText(pc::NodeText& to, const rt::CountedString& text) {
  to.Set(reinterpret_cast<const uint8_t*>(text.data), text.Length());
}

}  // namespace

void ReportCaller() {
  pc::NodeStatus& s = pc::nodeStatus;
  if (session.dropFileLoaded) {
    SetText(s.callerName, FieldText(dropFile.userName));
    SetText(s.callerLocation, FieldText(dropFile.userLocation));
    // A negative speed would turn into a huge unsigned number, so it is reported as 0.
    s.connectSpeed = dropFile.connectBaud > 0 ? uint32_t(dropFile.connectBaud) : 0;
    s.securityLevel = dropFile.securityLevel;
    s.bbsNode = dropFile.nodeNumberField;
  }
  s.comPort = session.localMode ? 0 : uint8_t(dropFile.comPortNumber);
  s.timeLimited = session.timeLimitEnforced;
  pc::NodeStatusChanged();
}

void ReportMinutesLeft(int16_t minutes) {
  // The key wait calls this on its passes while the time limit is enforced; an unchanged value
  // must not send a notice.
  if (pc::nodeStatus.minutesLeft == minutes) return;
  pc::nodeStatus.minutesLeft = minutes;
  pc::NodeStatusChanged();
}

void ReportLevel() {
  if (pc::nodeStatus.securityLevel == dropFile.securityLevel) return;
  pc::nodeStatus.securityLevel = dropFile.securityLevel;
  pc::NodeStatusChanged();
}

pc::NodeActivity ReportActivity(pc::NodeActivity activity) {
  return pc::SetNodeActivity(activity);
}

void ReportEvent(const rt::CountedString& text) {
  pc::NodeEvent(text.data, text.Length());
}

void ReportEnd(pc::NodeEnd reason, const rt::CountedString& detail) {
  pc::SetNodeEnd(reason, reinterpret_cast<const uint8_t*>(detail.data), detail.Length());
}

}  // namespace velkan
