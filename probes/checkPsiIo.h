#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kPressureIoFile = "/proc/pressure/io";
inline constexpr std::string_view kIoStallLine =
    "Some process spending >90% time during the last 5 minutes on IO. Stale disk?\n";

// One copy of kIoStallLine for each "some" line of the kernel's IO pressure
// file whose five-minute average is above 90 %; empty when there is none or
// the file cannot be read, but kHostUnchecked when the daemon could not open
// it for want of descriptors or memory.
std::string checkPsiIo();

// The same on the pressure file at path.
std::string check_psi_io_file(const char* path);

// What one line of the pressure file says.
enum class PsiVerdict {
  kIgnore,   // not a "some" line, or not stalled
  kStalled,  // a "some" line whose avg300 is above 90
  kStop,     // a "some" line whose avg300 cannot be read: stop reading
};
PsiVerdict judge_psi_line(std::string_view line);
