#pragma once

#include <string_view>
#include <vector>

// Splits text at every separator. Empty fields count: "a==b" split at '='
// gives "a", "", "b", and the empty text gives one empty field.
std::vector<std::string_view> split(std::string_view text, char separator);
