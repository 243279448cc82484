#include "probes/checkPsiIo.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/unique_fd.h"
#include "probes/line_reader.h"
#include "probes/own_shortage.h"
#include "probes/split.h"

namespace {

constexpr float kStallThresholdPercent = 90;

// Reads the whole of text as a single-precision number. A value outside
// float's range is as unreadable as one that is not a number at all.
std::optional<float> parse_float(std::string_view text) {
  // from_chars takes no leading plus sign, which a number may carry.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float value = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

PsiVerdict judge_psi_line(std::string_view line) {
  // "some avg10=0.00 avg60=0.00 avg300=0.00 total=0": the fourth field is the
  // five-minute average.
  auto fields = split(line, ' ');
  if (fields.size() < 4 || fields[0] != "some") return PsiVerdict::kIgnore;
  auto name_and_value = split(fields[3], '=');
  if (name_and_value.size() < 2) return PsiVerdict::kStop;
  auto avg300 = parse_float(name_and_value[1]);
  if (!avg300) return PsiVerdict::kStop;
  return *avg300 > kStallThresholdPercent ? PsiVerdict::kStalled : PsiVerdict::kIgnore;
}

std::string check_psi_io_file(const char* path) {
  std::string result;
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  // A kernel without pressure accounting has no file: nothing to report.
  if (!file) return is_own_shortage(errno) ? std::string(kHostUnchecked) : result;
  for_each_line(file.get(), [&](std::string_view line) {
    switch (judge_psi_line(line)) {
      case PsiVerdict::kStalled:
        result += kIoStallLine;
        return true;
      case PsiVerdict::kIgnore:
        return true;
      case PsiVerdict::kStop:
        return false;
    }
    return false;
  });
  return result;
}

std::string checkPsiIo() {
  return check_psi_io_file(kPressureIoFile);
}
