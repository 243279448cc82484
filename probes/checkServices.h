#pragma once

#include <string>
#include <string_view>

#include "probes/list_units_reply.h"

inline constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
inline constexpr const char* kManagerPrivateAddress = "unix:path=/run/systemd/private";
inline constexpr std::string_view kServicesUnchecked = "Couldn't check services\n";

// The watch lists: each is true for a unit name that equals one of its names
// byte for byte. The storage-node list is "tavrenhold.service" and the
// common list; the management list stands on its own.
bool lookupSvcCommon(std::string_view unit_name);
bool lookupSvcMgmt(std::string_view unit_name);
bool lookupSvcStorage(std::string_view unit_name);

// The entries of a D-Bus server address list (entries separated by ";") whose
// transport is unix, tcp or nonce-tcp, in their order and joined by ";";
// empty when there is none. libdbus also knows transports that start
// programs (unixexec, autolaunch) or look elsewhere for an address
// (launchd, systemd): those entries are left out, as if they had failed to
// connect, so an address never makes the daemon run anything.
std::string known_transports_only(std::string_view address_list);

// One line for each unit of this host role's watch list that the service
// manager lists as not active, in the manager's order; exactly
// kServicesUnchecked when the manager cannot be reached or its answer is not
// a unit list.
std::string checkServices();
