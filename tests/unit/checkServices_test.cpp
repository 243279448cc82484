#include "probes/checkServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WatchLists, MatchWholeNamesOfTheirRole) {
  struct Case {
    const char* unit_name;
    bool common, mgmt, storage;
  } cases[] = {
      {"nginx.service", true, false, true},
      {"celeryd.service", true, false, true},
      {"redis-server.service", true, false, true},
      {"ostrelle.service", true, true, true},
      {"brindavel.service", true, true, true},
      {"pellacord.service", true, true, true},
      {"quimbrel.service", true, false, true},
      {"fennarock.service", true, false, true},
      {"sollivane.service", true, false, true},
      {"heddimore.service", true, false, true},
      {"marrowick.service", true, false, true},
      {"zentaloft.service", true, false, true},
      {"ulverstane.service", true, false, true},
      {"grisholm.service", true, false, true},
      {"kestrabel.service", true, false, true},
      {"norwhistle.service", true, false, true},
      {"yarrowdene.service", true, false, true},
      {"calvorine.service", false, true, false},
      {"dunmoraste.service", false, true, false},
      {"tavrenhold.service", false, false, true},
      // No patterns, no case folding, no instances, no prefixes.
      {"nginx", false, false, false},
      {"Nginx.service", false, false, false},
      {"nginx@1.service", false, false, false},
      {"nginx.service ", false, false, false},
      {"xnginx.service", false, false, false},
      {"nginx.socket", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookupSvcCommon(c.unit_name), c.common) << c.unit_name;
    EXPECT_EQ(lookupSvcMgmt(c.unit_name), c.mgmt) << c.unit_name;
    EXPECT_EQ(lookupSvcStorage(c.unit_name), c.storage) << c.unit_name;
  }
}

TEST(UnitLines, OneLinePerWatchedUnitNotActiveInListOrder) {
  struct Entry {
    const char* unit_name;
    const char* active_state;
  };
  const std::vector<Entry> listed = {
      {"redis-server.service", "failed"}, {"nginx.service", "active"},
      {"sshd.service", "failed"},         {"tavrenhold.service", "activating"},
      {"celeryd.service", "inactive"},    {"quimbrel.service", "deactivating"},
      {"fennarock.service", "reloading"}, {"calvorine.service", "failed"},
      {"sollivane.service", "Active"},    {"heddimore.service", ""},
  };
  std::string report;
  for (const auto& entry : listed) {
    append_unit_line(report, lookupSvcStorage, entry.unit_name, entry.active_state);
  }
  EXPECT_EQ(report,
            "Service redis-server.service is not running\n"
            "Service tavrenhold.service is not running\n"
            "Service celeryd.service is not running\n"
            "Service quimbrel.service is not running\n"
            "Service fennarock.service is not running\n"
            "Service sollivane.service is not running\n"
            "Service heddimore.service is not running\n");

  std::string mgmt_report;
  for (const auto& entry : listed) {
    append_unit_line(mgmt_report, lookupSvcMgmt, entry.unit_name, entry.active_state);
  }
  EXPECT_EQ(mgmt_report, "Service calvorine.service is not running\n");
}

}  // namespace
