#pragma once

#include <optional>
#include <string_view>

inline constexpr const char* kWebAppConfigFile = "/usr/share/nginx/www/tessaryn_conf.py";

// True when the web application's configuration names this host's server:
// its first server_id=VALUE line has a VALUE that is neither empty nor "".
// Any fault (file missing or unreadable, a line too long before the deciding
// one) gives false.
bool is_provisioned();

// The same decision made on the file at path.
bool is_provisioned_file(const char* path);

// What one line of the configuration decides: nothing when it is not a
// server_id line, otherwise whether its value names a server.
std::optional<bool> provisioning_decision(std::string_view line);
