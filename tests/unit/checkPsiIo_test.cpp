#include "probes/checkPsiIo.h"

#include <gtest/gtest.h>

#include <string>

#include "descriptors_used_up.h"
#include "probes/own_shortage.h"
#include "temp_file.h"

namespace {

std::string some_line(const char* avg300) {
  return std::string("some avg10=0.00 avg60=0.00 avg300=") + avg300 + " total=12345\n";
}
const std::string kFullLow = "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
const std::string kStall(kIoStallLine);

TEST(CheckPsiIo, JudgesTheFiveMinuteSomeAverage) {
  struct Case {
    std::string contents;
    std::string expected;
  } cases[] = {
      {some_line("0.00") + kFullLow, ""},
      {some_line("90.00") + kFullLow, ""},
      {some_line("90.01") + kFullLow, kStall},
      {some_line("100.00") + kFullLow, kStall},
      // Only avg300 counts.
      {"some avg10=99.00 avg60=98.00 avg300=10.00 total=1\n" + kFullLow, ""},
      // The full line is never looked at.
      {some_line("50.00") + "full avg10=99.00 avg60=99.00 avg300=99.00 total=1\n", ""},
      // Not a number ends the probe with what it had; NaN compares false.
      {some_line("abc") + kFullLow, ""},
      {some_line("95.00") + some_line("abc") + some_line("95.00"), kStall},
      {some_line("nan") + some_line("95.00"), kStall},
      {some_line("1e39") + some_line("95.00"), ""},
      {some_line("inf"), kStall},
      {some_line("") + some_line("95.00"), ""},
      {some_line("95.00x") + some_line("95.00"), ""},
      {"some avg10=0.00 avg60=0.00 avg300 total=0\n" + some_line("95.00"), ""},
      {"some avg10=0.00 avg60=0.00 avg300=95=1 total=0\n", kStall},
      // Each stalled some line adds one copy.
      {some_line("91.00") + some_line("92.00") + kFullLow, kStall + kStall},
      {"some avg10=0.00 avg60=0.00 avg300=95.00 total=0\r\n" + kFullLow, kStall},
      // Fewer than four fields, a doubled blank, a near-miss name: skipped or shifted.
      {"some avg10=95 avg60=95\n", ""},
      {"some  avg10=0.00 avg60=0.00 avg300=95.00 total=0\n", ""},
      {"Some avg10=0.00 avg60=0.00 avg300=95.00 total=0\n", ""},
      {"somex avg10=0.00 avg60=0.00 avg300=95.00 total=0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempFile file(c.contents);
    EXPECT_EQ(check_psi_io_file(file.path()), c.expected) << c.contents;
  }
}

TEST(CheckPsiIo, MissingFileIsQuiet) {
  EXPECT_EQ(check_psi_io_file("/nonexistent/pressure/io"), "");
}

TEST(CheckPsiIo, NoDescriptorLeftIsReportedNotTakenForCalm) {
  TempFile calm(some_line("0.00"));
  DescriptorsUsedUp shortage;
  EXPECT_EQ(check_psi_io_file(calm.path()), kHostUnchecked);
}

TEST(CheckPsiIo, SinglePrecisionDecidesAtTheThreshold) {
  // 90.000001 rounds to 90.0f in single precision and so is not above 90.
  EXPECT_EQ(judge_psi_line("some avg10=0 avg60=0 avg300=90.000001 total=0"), PsiVerdict::kIgnore);
  EXPECT_EQ(judge_psi_line("some avg10=0 avg60=0 avg300=90.00001 total=0"), PsiVerdict::kStalled);
}

}  // namespace
