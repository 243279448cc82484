// The ListUnits reply reader on arbitrary bytes, with libdbus as the judge.
// Whatever the bytes, the reader stays inside them. When libdbus takes them
// as one whole message that is a method return of the reply's signature,
// the reader must give exactly the lines that libdbus's own reading of the
// entries gives, and nothing for a method return of any other signature;
// on bytes libdbus refuses, it may give anything but a crash.
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "probes/dbus_owners.h"
#include "probes/list_units_reply.h"

namespace {

// Both sides of the watch-list test get taken, whatever the names.
bool odd_length_is_watched(std::string_view unit_name) {
  return unit_name.size() % 2 == 1;
}

BusMessage libdbus_message(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // libdbus reads the first message of a buffer and ignores what follows;
  // the reader takes the whole buffer as one message.
  if (size < 16 || size > static_cast<std::size_t>(DBUS_MAXIMUM_MESSAGE_LENGTH) ||
      dbus_message_demarshal_bytes_needed(bytes, static_cast<int>(size)) !=
          static_cast<int>(size)) {
    return nullptr;
  }
  ScopedError error;
  BusMessage message(dbus_message_demarshal(bytes, static_cast<int>(size), &error.error));
  if (!message || dbus_message_get_type(message.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    return nullptr;
  }
  return message;
}

std::string libdbus_lines(DBusMessage* message) {
  std::string report;
  DBusMessageIter args;
  DBusMessageIter array;
  dbus_message_iter_init(message, &args);
  dbus_message_iter_recurse(&args, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    const char* unit_name = nullptr;
    const char* active_state = nullptr;
    for (int field = 0; field < 4; ++field) {
      const char* text = nullptr;
      dbus_message_iter_get_basic(&entry, static_cast<void*>(&text));
      if (field == 0) unit_name = text;
      if (field == 3) active_state = text;
      dbus_message_iter_next(&entry);
    }
    append_unit_line(report, odd_length_is_watched, unit_name, active_state);
    dbus_message_iter_next(&array);
  }
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::string> report = unit_lines(
      std::string_view(reinterpret_cast<const char*>(data), size), odd_length_is_watched);
  if (BusMessage message = libdbus_message(data, size)) {
    if (!dbus_message_has_signature(message.get(), kListUnitsSignature)) {
      if (report) std::abort();
    } else if (report != libdbus_lines(message.get())) {
      std::abort();
    }
  }
  return 0;
}
