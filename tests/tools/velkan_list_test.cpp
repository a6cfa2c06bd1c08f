// What `velkan ls` makes of a node's status for its table.
#include <gtest/gtest.h>

#include <string>

#include "tools/velkan/monitor_client.h"

namespace {

TEST(VelkanList, SinceKeepsTheDateUnlessItIsToday) {
  struct Case {
    const char* since;
    const char* shown;
  } cases[] = {
      {"2027-01-04 23:30:43", "23:30:43"},
      {"2027-01-03 23:59:59", "2027-01-03 23:59:59"},
      {"2026-01-04 08:00:00", "2026-01-04 08:00:00"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(velkan_tool::SinceColumn(c.since, "2027-01-04"), c.shown) << c.since;
}

}  // namespace
