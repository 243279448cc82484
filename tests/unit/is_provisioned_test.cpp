/*
 * Tests the probes that decide from a config file whether the host is provisioned. The cases show
 * that the first line starting exactly with server_id= decides, and that it fails when the value
 * is nothing or a pair of double quotes, even with more after a further =. A line is not matched
 * with spaces, another case or a leading # or blank. A trailing CR is ignored. A line too long for
 * the line reader ends the search. provisioning_of_file reports kUnchecked when no descriptor can
 * be had, and is_provisioned_file gives false for it, as for any unreadable file.
 */
#include "probes/is_provisioned.h"

#include <gtest/gtest.h>

#include <string>

#include "probes/line_reader.h"

#include "descriptors_used_up.h"
#include "temp_file.h"

namespace {

// Each case gets its own temporary file holding exactly those bytes.
TEST(IsProvisioned, DecidesOnTheFirstServerIdLine) {
  struct Case {
    const char* contents;
    bool provisioned;
  } cases[] = {
      {"server_id=\"a1b2\"\n", true},
      {"server_id=\"\"\n", false},
      {"server_id=\n", false},
      {"server_id=''\n", true},
      {"server_id=plainword\n", true},
      {"server_id=\"\"=more\n", false},
      {"server_id=x=\n", true},
      {"server_id = \"a1b2\"\n", false},
      {"server_id =\"a1b2\"\n", false},
      {"SERVER_ID=\"a1b2\"\n", false},
      {"#server_id=\"a1b2\"\n", false},
      {" server_id=\"a1b2\"\n", false},
      {"server_id\n", false},
      {"server_id=\"a\"\nserver_id=\"\"\n", true},
      {"server_id=\"\"\nserver_id=\"a\"\n", false},
      {"DEBUG=True\nname=\"x\"\nserver_id=\"s-17\"\nother=1\n", true},
      {"server_id=\"\"\r\n", false},
      {"server_id=\"s\"\r\n", true},
      {"server_id=\"s\"", true},
      {"server_id=\"\"", false},
      {"", false},
      {"DEBUG=True\nname=\"x\"\n", false},
  };
  for (const auto& c : cases) {
    TempFile file(c.contents);
    EXPECT_EQ(is_provisioned_file(file.path()), c.provisioned) << c.contents;
  }
}

TEST(IsProvisioned, OverlongLineEndsTheSearch) {
  // kMaxLineBytes bytes plus the line feed is one over the reader's limit.
  const std::string too_long(kMaxLineBytes, '#');
  TempFile after(too_long + "\nserver_id=\"s\"\n");
  // The search stops at the long line, so the server_id after it is never seen.
  EXPECT_FALSE(is_provisioned_file(after.path()));
  TempFile before("server_id=\"s\"\n" + too_long + "\n");
  // The first line already decided before the long one is reached.
  EXPECT_TRUE(is_provisioned_file(before.path()));
}

TEST(IsProvisioned, UnreadableFileIsNotProvisioned) {
  EXPECT_FALSE(is_provisioned_file("/nonexistent/tessaryn_conf.py"));
  // A directory opens but yields no lines, so it counts as not provisioned too.
  EXPECT_FALSE(is_provisioned_file("/"));
}

TEST(IsProvisioned, NoDescriptorLeftIsNoAnswerAboutTheHost) {
  struct Case {
    const char* contents;
    Provisioning with_descriptors;
  } cases[] = {
      {"server_id=\"a1b2\"\n", Provisioning::kProvisioned},
      {"server_id=\"\"\n", Provisioning::kNotProvisioned},
  };
  for (const auto& c : cases) {
    TempFile file(c.contents);
    EXPECT_EQ(provisioning_of_file(file.path()), c.with_descriptors) << c.contents;
    // Until this pass ends no descriptor can be opened, so both files give kUnchecked, and the
    // boolean form turns that into false whatever the file holds.
    DescriptorsUsedUp shortage;
    EXPECT_EQ(provisioning_of_file(file.path()), Provisioning::kUnchecked) << c.contents;
    EXPECT_FALSE(is_provisioned_file(file.path())) << c.contents;
  }
  // The kernel takes the descriptor before it looks for the file, so without
  // one even a missing file cannot be told from a shortage.
  DescriptorsUsedUp shortage;
  EXPECT_EQ(provisioning_of_file("/nonexistent/tessaryn_conf.py"), Provisioning::kUnchecked);
}

}  // namespace
