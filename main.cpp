#include <dbus/dbus.h>

#include <csignal>

#include "server.h"

int main() {
  // A client that hangs up mid-answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  // libdbus sets up its locks on first use; done here, before any worker
  // thread exists, two first uses cannot race.
  dbus_threads_init_default();
  serve(kHealthPort);
  return 0;
}
