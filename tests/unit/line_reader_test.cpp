/*
 * Tests for_each_line, which reads lines from an open descriptor and passes each to a callback. It
 * stops when the callback returns false, the data ends, a read fails or a line exceeds
 * kMaxLineBytes. It also tests split, which cuts a view at every separator.
 */
#include "probes/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "probes/split.h"
#include "temp_file.h"

namespace {

// Writes contents to a temporary file and collects every line the reader gives from it.
std::vector<std::string> lines_of(std::string_view contents) {
  TempFile file(contents);
  UniqueFd fd(::open(file.path(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> lines;
  for_each_line(fd.get(), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

using Lines = std::vector<std::string>;

// A line ends at LF, and only one CR just before it or before the end of data is dropped. So
// "a\r\r\n" keeps one CR, a CR mid-line stays, and a last line without LF still counts.
TEST(LineReader, SplitsLinesAsTheReaderPromises) {
  struct Case {
    std::string contents;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"last\r", {"last"}},
      {"a\r\r\n", {"a\r"}},
      {"mid\rdle\n", {"mid\rdle"}},
      {"\n\nx\n", {"", "", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.contents), c.expected) << c.contents;
}

TEST(LineReader, LongLinesUpToTheLimitAndNoFurther) {
  const std::string fits(kMaxLineBytes - 1, 'x');
  // The line feed counts towards the limit.
  EXPECT_EQ(lines_of(fits + "\nnext\n"), (Lines{fits, "next"}));
  // At the end of data the same line fits with no LF after it.
  EXPECT_EQ(lines_of(fits), (Lines{fits}));
  // One byte more and the reading ends there, after the lines before it.
  const std::string too_long(kMaxLineBytes, 'x');
  // "next" is never given: the reading ends, it does not skip the long line.
  EXPECT_EQ(lines_of("first\n" + too_long + "\nnext\n"), (Lines{"first"}));
  EXPECT_EQ(lines_of("first\n" + too_long), (Lines{"first"}));
  // Many lines that together far exceed the buffer are all read.
  std::string many;
  // About 98,890 bytes in all: 10000 times "line " and LF, plus 38,890 digits.
  for (int i = 0; i < 10000; ++i) many += "line " + std::to_string(i) + "\n";
  auto lines = lines_of(many);
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.back(), "line 9999");
}

TEST(LineReader, StopsWhenAsked) {
  TempFile file("a\nb\nc\n");
  UniqueFd fd(::open(file.path(), O_RDONLY | O_CLOEXEC));
  Lines seen;
  for_each_line(fd.get(), [&](std::string_view line) {
    seen.emplace_back(line);
    // Returns false on "b", so "c" is never given.
    return line != "b";
  });
  EXPECT_EQ(seen, (Lines{"a", "b"}));
}

TEST(LineReader, ReadErrorEndsTheReadingQuietly) {
  // A directory opens but cannot be read.
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int calls = 0;
  for_each_line(fd.get(), [&](std::string_view) { return ++calls, true; });
  // The read on a directory fails, so no line is given, not even an empty one.
  EXPECT_EQ(calls, 0);
}

TEST(Split, EverySeparatorSplitsAndEmptyFieldsCount) {
  using Fields = std::vector<std::string_view>;
  // Empty input is one empty field, not none.
  EXPECT_EQ(split("", '='), (Fields{""}));
  EXPECT_EQ(split("a", '='), (Fields{"a"}));
  EXPECT_EQ(split("a=b", '='), (Fields{"a", "b"}));
  // Three separators give four fields, the empty ones between and after kept.
  EXPECT_EQ(split("a==b=", '='), (Fields{"a", "", "b", ""}));
  // A leading separator gives an empty first field.
  EXPECT_EQ(split(" x  y", ' '), (Fields{"", "x", "", "y"}));
}

}  // namespace
