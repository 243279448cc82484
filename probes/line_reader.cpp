#include "probes/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

constexpr std::size_t kFirstBufferBytes = 4096;

std::string_view drop_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void for_each_line(int fd, const std::function<bool(std::string_view)>& on_line) {
  // The buffer starts small and doubles up to kMaxLineBytes. Bytes [start, end)
  // are read but not yet handed out.
  std::size_t capacity = kFirstBufferBytes;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t start = 0;
  std::size_t end = 0;
  bool at_eof = false;

  for (;;) {
    std::string_view pending(buffer.get() + start, end - start);
    if (auto lf = pending.find('\n'); lf != std::string_view::npos) {
      start += lf + 1;
      if (!on_line(drop_carriage_return(pending.substr(0, lf)))) return;
      continue;
    }
    if (at_eof) {
      if (!pending.empty()) on_line(drop_carriage_return(pending));
      return;
    }
    // A whole buffer of kMaxLineBytes without a line feed is a line too long,
    // even when the file would end right after it.
    if (pending.size() == kMaxLineBytes) return;
    if (start > 0) {
      std::copy(pending.begin(), pending.end(), buffer.get());
      start = 0;
      end = pending.size();
    }
    if (end == capacity) {
      std::size_t grown = std::min(capacity * 2, kMaxLineBytes);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::copy(buffer.get(), buffer.get() + end, bigger.get());
      buffer = std::move(bigger);
      capacity = grown;
    }
    ssize_t got = ::read(fd, buffer.get() + end, capacity - end);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) {
      at_eof = true;
    } else {
      end += static_cast<std::size_t>(got);
    }
  }
}
