#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// The longest line the reader accepts, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Calls on_line with each line of the file open on fd, without its line end.
// A line ends at a line feed; a carriage return just before it is dropped, and
// a last line without a line feed still counts. on_line returns false to stop.
// A line longer than kMaxLineBytes, or a read error, ends the reading as if the
// file ended there; nothing is reported. Returns nothing: the caller judges
// what it was given.
void for_each_line(int fd, const std::function<bool(std::string_view line)>& on_line);
