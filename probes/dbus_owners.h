#pragma once

// Owners for the libdbus handles that the probe, its tests and its tools
// hold: each handle is given to one on the line it is acquired.
#include <dbus/dbus.h>

#include <memory>

// A private connection must be closed before its last reference goes, or
// libdbus aborts the process; the owner does both.
struct BusConnectionCloser {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using BusConnection = std::unique_ptr<DBusConnection, BusConnectionCloser>;

struct BusMessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using BusMessage = std::unique_ptr<DBusMessage, BusMessageUnref>;

struct BusPendingCallUnref {
  void operator()(DBusPendingCall* pending) const { dbus_pending_call_unref(pending); }
};
using BusPendingCall = std::unique_ptr<DBusPendingCall, BusPendingCallUnref>;

// Memory that libdbus allocated for the caller, such as the bytes of
// dbus_message_marshal.
struct DBusFree {
  void operator()(char* data) const { dbus_free(data); }
};
using DBusBytes = std::unique_ptr<char, DBusFree>;

// A DBusError that is freed when it goes out of scope. libdbus aborts on
// reuse of an error that is still set, so each call gets one of its own.
struct ScopedError {
  DBusError error;
  ScopedError() { dbus_error_init(&error); }
  ~ScopedError() { dbus_error_free(&error); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
};
