#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

// An anonymous in-memory file holding the given bytes, read from its start,
// so that the probes read fuzzer input through the same system calls they
// use on the real files.
class MemfdFile {
 public:
  explicit MemfdFile(std::string_view contents) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (!fd_) std::abort();
    for (std::size_t written = 0; written < contents.size();) {
      ssize_t n = ::write(fd_.get(), contents.data() + written, contents.size() - written);
      if (n <= 0) std::abort();
      written += static_cast<std::size_t>(n);
    }
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) std::abort();
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_.get());
  }

  int fd() const { return fd_.get(); }
  // A path that opens the same bytes afresh, at their start.
  const char* path() const { return path_; }

 private:
  UniqueFd fd_;
  char path_[32] = {};
};

// The line reader's limits lie at 4 KiB (its first buffer) and 64 KiB (the
// longest line), further than the fuzzer's inputs usually reach. A byte 0x01
// followed by a count byte N stands for N * 512 bytes of 'x', so a short
// input can describe lines on either side of every limit.
inline std::string expand_runs(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint8_t kRunMarker = 0x01;
  constexpr std::size_t kRunUnit = 512;
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kRunMarker && i + 1 < size) {
      text.append(std::size_t{data[i + 1]} * kRunUnit, 'x');
      ++i;
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  return text;
}

// The lines the reader promises for text, by the rules of line_reader.h
// written out a second way: split at line feeds, a last line without one
// counts, one carriage return before the line feed goes, and the first line
// longer than max_line_bytes with its line feed (or as long, when it has
// none) ends the file there.
template <typename OnLine>
void reference_lines(std::string_view text, std::size_t max_line_bytes, OnLine on_line) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::size_t length = lf == std::string_view::npos ? text.size() : lf;
    if (length >= max_line_bytes) return;
    std::string_view line = text.substr(0, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}
