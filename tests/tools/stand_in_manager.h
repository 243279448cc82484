#pragma once

// What the stand-in service managers share: their unit list, the ListUnits
// reply made from it, and owning the manager's name on a bus.
#include <dbus/dbus.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "probes/list_units_reply.h"
#include "probes/manager_names.h"

using StandInUnits = std::vector<std::pair<std::string, std::string>>;

// One "NAME ACTIVE_STATE" a line.
inline StandInUnits read_units(const char* path) {
  StandInUnits units;
  std::ifstream in(path);
  std::string name, state;
  while (in >> name >> state) units.emplace_back(name, state);
  return units;
}

// A ListUnits reply to call, of the shape systemd sends, listing units.
inline DBusMessage* units_reply(DBusMessage* call, const StandInUnits& units) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter args, array;
  dbus_message_iter_init_append(reply, &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, kListUnitsEntrySignature, &array);
  for (const auto& [name, active] : units) {
    DBusMessageIter entry;
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    const char* strings[] = {name.c_str(),   "stand-in unit", "loaded",
                             active.c_str(), "running",       ""};
    for (const char* s : strings) dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &s);
    const char* unit_path = "/org/freedesktop/systemd1/unit/stand_2din";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &unit_path);
    dbus_uint32_t job_id = 0;
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &job_id);
    const char* job_type = "";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &job_type);
    const char* job_path = "/";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &job_path);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&args, &array);
  return reply;
}

// Connects to the bus at address and owns org.freedesktop.systemd1 there;
// nullptr, with the reason on standard error, when it cannot.
inline DBusConnection* own_manager_name(const char* address, const char* program) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection == nullptr || !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "%s: %s\n", program, error.message);
    return nullptr;
  }
  if (dbus_bus_request_name(connection, kManagerBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "%s: cannot own the name\n", program);
    return nullptr;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return connection;
}
