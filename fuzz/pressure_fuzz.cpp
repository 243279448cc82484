// The IO pressure file through the real reader and judge. Whatever the
// bytes, the finding is a whole number of stall lines, one for each "some"
// line judged stalled before the first one judged unreadable, and a stalled
// verdict only ever comes from a "some" line whose fourth field is a
// readable avg300 above 90.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memfd_file.h"
#include "probes/checkPsiIo.h"
#include "probes/line_reader.h"

namespace {

void check_verdict(std::string_view line, PsiVerdict verdict) {
  if (verdict == PsiVerdict::kIgnore) return;
  // Both other verdicts need "some" and four blank-separated fields.
  if (!line.starts_with("some ")) std::abort();
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) std::abort();
    ++at;
  }
  if (verdict != PsiVerdict::kStalled) return;
  std::string_view fourth = line.substr(at);
  fourth = fourth.substr(0, fourth.find(' '));
  std::size_t equals = fourth.find('=');
  if (equals == std::string_view::npos) std::abort();
  std::string_view value = fourth.substr(equals + 1);
  value = value.substr(0, value.find('='));
  if (value.starts_with('+')) value.remove_prefix(1);
  float number = 0;
  auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || rest != value.data() + value.size() || !(number > 90)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = expand_runs(data, size);
  MemfdFile file(text);

  std::string expected;
  reference_lines(text, kMaxLineBytes, [&](std::string_view line) {
    PsiVerdict verdict = judge_psi_line(line);
    check_verdict(line, verdict);
    if (verdict == PsiVerdict::kStop) return false;
    if (verdict == PsiVerdict::kStalled) expected += kIoStallLine;
    return true;
  });
  if (check_psi_io_file(file.path()) != expected) std::abort();
  return 0;
}
