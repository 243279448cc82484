/*
 * Tests three helpers of the service probe, each from a table of rows whose input is streamed into
 * the failure message so that a failing row names itself. known_transports_only filters a bus
 * address list down to its unix, tcp and nonce-tcp entries. The three lookupSvc predicates tell
 * whether a unit name is on a role's watch list. append_unit_line takes one of those predicates
 * and adds a report line only for a unit that is watched and not active.
 */
#include "probes/checkServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Entries are split on semicolons, kept in their order and joined again with single semicolons.
// Empty entries and entries without a transport are dropped, so ";;unix:path=/run/bus;" comes out
// as "unix:path=/run/bus". The text before the colon must equal a kept name exactly, and an
// address with nothing kept gives "".
TEST(BusAddress, KeepsOnlyTheTransportsTheDaemonSpeaks) {
  struct Case {
    const char* address;
    const char* usable;
  } cases[] = {
      {"unix:path=/var/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket"},
      {"unix:abstract=/tmp/dbus-x,guid=0123", "unix:abstract=/tmp/dbus-x,guid=0123"},
      {"tcp:host=127.0.0.1,port=4000", "tcp:host=127.0.0.1,port=4000"},
      {"nonce-tcp:host=127.0.0.1,port=4001,noncefile=/run/n",
       "nonce-tcp:host=127.0.0.1,port=4001,noncefile=/run/n"},
      {"unix:path=/a;tcp:host=h,port=1;nonce-tcp:host=h,port=2",
       "unix:path=/a;tcp:host=h,port=1;nonce-tcp:host=h,port=2"},
      // Transports that run a program or look for an address elsewhere.
      {"unixexec:path=/usr/bin/touch,argv0=touch,argv1=/tmp/x", ""},
      {"autolaunch:", ""},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", ""},
      {"systemd:", ""},
      {"unixexec:path=/bin/sh;unix:path=/run/bus", "unix:path=/run/bus"},
      {"unix:path=/run/bus;autolaunch:;tcp:host=h,port=1", "unix:path=/run/bus;tcp:host=h,port=1"},
      // Names are whole and case-sensitive; entries without a transport go.
      {"UNIX:path=/run/bus", ""},
      {"unixfoo:path=/run/bus", ""},
      {"tcpx:host=h", ""},
      {"path=/run/bus", ""},
      {";;unix:path=/run/bus;", "unix:path=/run/bus"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known_transports_only(c.address), c.usable) << c.address;
}

// The table shows every unit on the common list also on the storage list. calvorine and dunmoraste
// are watched only for the management role, and tavrenhold only for storage. A match is plain
// string equality on the full unit name, suffix included.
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

// A line is added only when the predicate accepts the name and the state is not exactly "active".
// "Active", "activating", "reloading" and "" therefore all count as not running. sshd, failed but
// unwatched, and nginx, watched but active, add nothing. Lines follow the order of the calls.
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

  // Of the listed units only calvorine is on the management list, and it is failed, so it gives
  // the one line.
  std::string mgmt_report;
  for (const auto& entry : listed) {
    append_unit_line(mgmt_report, lookupSvcMgmt, entry.unit_name, entry.active_state);
  }
  EXPECT_EQ(mgmt_report, "Service calvorine.service is not running\n");
}

}  // namespace
