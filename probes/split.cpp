/*
 * Cuts text into fields at each separator, keeping every empty field.
 */
#include "probes/split.h"

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    // No separator left means this field was the last one.
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}
