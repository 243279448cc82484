// A stand-in for the system bus that speaks just enough of the protocol for
// a client's first steps: the authentication exchange, then Hello, which it
// answers late, never or wrongly as a scenario needs, and ListUnits, which
// it answers itself as if it were the service manager.
//
//   fake_bus SOCKET_PATH HELLO UNITS_FILE
//
// HELLO is one of
//   MILLISECONDS  answer each link's Hello with a unique name after that long
//   never         never answer Hello, and keep the link open
//   error         answer Hello with an error
//   signature     answer Hello with a method return of the wrong shape
// UNITS_FILE holds the units ListUnits lists, one "NAME ACTIVE_STATE" a line.
// Every link is served on a thread of its own, so a late Hello delays only
// its own link. It prints "ready" on standard output once it listens.
#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "probes/dbus_owners.h"
#include "probes/manager_names.h"
#include "stand_in_manager.h"

namespace {

enum class HelloMode { kDelayed, kNever, kError, kSignature };

struct Settings {
  HelloMode hello = HelloMode::kDelayed;
  std::chrono::milliseconds hello_delay{0};
  StandInUnits units;
};

std::atomic<int> next_link{1};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads more bytes onto buffer; false at the end of the link.
bool read_more(int fd, std::string& buffer) {
  char chunk[65536];
  ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// The client's side of authentication: a NUL, then lines of commands, the
// last of them BEGIN. Any mechanism offered is accepted.
bool authenticate(int fd, std::string& buffer) {
  while (buffer.empty()) {
    if (!read_more(fd, buffer)) return false;
  }
  if (buffer[0] != '\0') return false;
  buffer.erase(0, 1);
  for (;;) {
    std::size_t end = buffer.find("\r\n");
    if (end == std::string::npos) {
      if (!read_more(fd, buffer)) return false;
      continue;
    }
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    std::string answer;
    if (line == "BEGIN") return true;
    if (line == "AUTH") {
      answer = "REJECTED EXTERNAL ANONYMOUS\r\n";
    } else if (line == "AUTH EXTERNAL" || line == "AUTH ANONYMOUS") {
      answer = "DATA\r\n";
    } else if (line.starts_with("AUTH ") || line.starts_with("DATA")) {
      answer = "OK 0123456789abcdef0123456789abcdef\r\n";
    } else if (line == "NEGOTIATE_UNIX_FD") {
      answer = "AGREE_UNIX_FD\r\n";
    } else {
      answer = "ERROR\r\n";
    }
    if (!write_all(fd, answer)) return false;
  }
}

bool send_message(int fd, DBusMessage* message, dbus_uint32_t serial) {
  dbus_message_set_serial(message, serial);
  char* raw = nullptr;
  int length = 0;
  if (!dbus_message_marshal(message, &raw, &length)) return false;
  DBusBytes owned(raw);
  return write_all(fd, std::string_view(raw, static_cast<std::size_t>(length)));
}

BusMessage hello_reply(DBusMessage* call, const Settings& settings,
                       const std::string& unique_name) {
  switch (settings.hello) {
    case HelloMode::kNever:
      return nullptr;
    case HelloMode::kError:
      return BusMessage(
          dbus_message_new_error(call, "org.freedesktop.DBus.Error.AccessDenied", "go away"));
    case HelloMode::kSignature: {
      BusMessage reply(dbus_message_new_method_return(call));
      dbus_uint32_t number = 7;
      dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
      return reply;
    }
    case HelloMode::kDelayed:
      break;
  }
  std::this_thread::sleep_for(settings.hello_delay);
  BusMessage reply(dbus_message_new_method_return(call));
  const char* name = unique_name.c_str();
  dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  return reply;
}

void serve_link(UniqueFd link, const Settings& settings) {
  const std::string unique_name = ":1." + std::to_string(next_link++);
  std::string buffer;
  if (!authenticate(link.get(), buffer)) return;
  dbus_uint32_t serial = 1;
  for (;;) {
    int needed = buffer.size() < 16 ? 0
                                    : dbus_message_demarshal_bytes_needed(
                                          buffer.data(), static_cast<int>(buffer.size()));
    if (needed < 0) return;
    if (needed == 0 || buffer.size() < static_cast<std::size_t>(needed)) {
      if (!read_more(link.get(), buffer)) return;
      continue;
    }
    ScopedError error;
    BusMessage call(dbus_message_demarshal(buffer.data(), needed, &error.error));
    buffer.erase(0, static_cast<std::size_t>(needed));
    if (!call) return;

    BusMessage reply;
    if (dbus_message_is_method_call(call.get(), DBUS_INTERFACE_DBUS, "Hello")) {
      reply = hello_reply(call.get(), settings, unique_name);
      if (reply) dbus_message_set_sender(reply.get(), DBUS_SERVICE_DBUS);
    } else if (dbus_message_is_method_call(call.get(), kManagerInterface, kListUnitsMethod)) {
      reply.reset(units_reply(call.get(), settings.units));
      dbus_message_set_sender(reply.get(), ":1.0");
    }
    if (!reply) continue;
    dbus_message_set_destination(reply.get(), unique_name.c_str());
    if (!send_message(link.get(), reply.get(), serial++)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fake_bus SOCKET_PATH HELLO UNITS_FILE\n");
    return 2;
  }
  Settings settings;
  const std::string_view hello = argv[2];
  if (hello == "never") {
    settings.hello = HelloMode::kNever;
  } else if (hello == "error") {
    settings.hello = HelloMode::kError;
  } else if (hello == "signature") {
    settings.hello = HelloMode::kSignature;
  } else {
    long milliseconds = 0;
    auto [end, failure] = std::from_chars(hello.data(), hello.data() + hello.size(), milliseconds);
    if (failure != std::errc() || end != hello.data() + hello.size() || milliseconds < 0) {
      std::fprintf(stderr, "fake_bus: HELLO must be milliseconds, never, error or signature\n");
      return 2;
    }
    settings.hello_delay = std::chrono::milliseconds(milliseconds);
  }
  settings.units = read_units(argv[3]);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "fake_bus: socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(argv[1]);
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(argv[1], 0666) != 0 || ::listen(listener.get(), 64) != 0) {
    std::perror("fake_bus");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    UniqueFd link(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!link) continue;
    std::thread(serve_link, std::move(link), std::cref(settings)).detach();
  }
}
