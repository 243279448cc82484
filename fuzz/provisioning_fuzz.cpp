// The provisioning file through the real reader: the lines for_each_line
// hands out must be the ones line_reader.h promises, and is_provisioned_file
// must decide as the first server_id line says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "memfd_file.h"
#include "probes/is_provisioned.h"
#include "probes/line_reader.h"

namespace {

// The decision written out apart from split(): the key is everything before
// the first '=', the value everything up to the next '='.
std::optional<bool> reference_decision(std::string_view line) {
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || line.substr(0, equals) != "server_id")
    return std::nullopt;
  std::string_view value = line.substr(equals + 1);
  value = value.substr(0, value.find('='));
  return !value.empty() && value != "\"\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = expand_runs(data, size);
  MemfdFile file(text);

  std::vector<std::string> expected;
  reference_lines(text, kMaxLineBytes, [&](std::string_view line) {
    expected.emplace_back(line);
    return true;
  });
  std::vector<std::string> got;
  for_each_line(file.fd(), [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  });
  if (got != expected) std::abort();

  bool provisioned = false;
  for (const auto& line : expected) {
    auto decision = reference_decision(line);
    if (decision != provisioning_decision(line)) std::abort();
    if (decision) {
      provisioned = *decision;
      break;
    }
  }
  if (is_provisioned_file(file.path()) != provisioned) std::abort();
  return 0;
}
