#pragma once

#include <optional>
#include <string_view>

inline constexpr const char* kWebAppConfigFile = "/usr/share/nginx/www/tessaryn_conf.py";

// What the web application's configuration says of this host.
enum class Provisioning {
  kProvisioned,     // its first server_id=VALUE line has a VALUE that is neither empty nor ""
  kNotProvisioned,  // otherwise, and on any fault of the file (missing,
                    // unreadable, a line too long before the deciding one)
  kUnchecked,       // the daemon could not open it for want of descriptors or memory
};
Provisioning provisioning();

// The same decision made on the file at path.
Provisioning provisioning_of_file(const char* path);

// True when provisioning() is kProvisioned.
bool is_provisioned();
bool is_provisioned_file(const char* path);

// What one line of the configuration decides: nothing when it is not a
// server_id line, otherwise whether its value names a server.
std::optional<bool> provisioning_decision(std::string_view line);
