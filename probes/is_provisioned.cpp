/*
 * Reads the web application's configuration line by line and decides provisioning from its first
 * server_id line: provisioning_of_file opens and reads the file, provisioning_decision judges each
 * line, and the other functions narrow the result to the default file or to a bool.
 */
#include "probes/is_provisioned.h"

#include <fcntl.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "probes/line_reader.h"
#include "probes/own_shortage.h"
#include "probes/split.h"

std::optional<bool> provisioning_decision(std::string_view line) {
  auto fields = split(line, '=');
  // The key is compared as written: "server_id = x" or "SERVER_ID=x" is not it.
  if (fields.size() < 2 || fields[0] != "server_id") return std::nullopt;
  std::string_view value = fields[1];
  return !(value.empty() || value == "\"\"");
}

Provisioning provisioning_of_file(const char* path) {
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file)
    return is_own_shortage(errno) ? Provisioning::kUnchecked : Provisioning::kNotProvisioned;
  // Stays false when no line decides or reading stops early, as on a line too long.
  bool provisioned = false;
  for_each_line(file.get(), [&](std::string_view line) {
    auto decision = provisioning_decision(line);
    if (!decision) return true;
    // The first server_id line decides; returning false stops the reading, so later lines cannot
    // change it.
    provisioned = *decision;
    return false;
  });
  return provisioned ? Provisioning::kProvisioned : Provisioning::kNotProvisioned;
}

Provisioning provisioning() {
  return provisioning_of_file(kWebAppConfigFile);
}

bool is_provisioned_file(const char* path) {
  return provisioning_of_file(path) == Provisioning::kProvisioned;
}

bool is_provisioned() {
  return provisioning() == Provisioning::kProvisioned;
}
