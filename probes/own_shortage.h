#pragma once

#include <cerrno>
#include <string_view>

// The line for a look at the host that the daemon could not make for want of
// its own resources. It is a finding like any other, so the answer is 500:
// a failed open of the provisioning file must never read as "Not
// provisioned", nor a failed open of the pressure file as "no stall".
inline constexpr std::string_view kHostUnchecked =
    "Couldn't check host: the health check is out of file descriptors or memory\n";

// True for the errno of a failed open that tells of the daemon's own
// shortage (its descriptors, the system's open files, memory) rather than
// of the file it tried to open.
inline bool is_own_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}
