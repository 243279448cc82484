#include <csignal>

#include "server.h"

int main() {
  // A client that hangs up mid-answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  serve(kHealthPort);
  return 0;
}
