/*
 * Tests UniqueFd's ownership hand-offs on /dev/null descriptors: move assignment closes the
 * target's old descriptor, and release gives one back open.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

bool is_open(int fd) {
  // fcntl with F_GETFD returns -1 for a descriptor that is not open.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, MoveAssignmentClosesTheHandleItHeld) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd target(first);
  UniqueFd source(second);
  target = std::move(source);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(target.get(), second);
  // The moved-from owner holds nothing, which is what is checked here.
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(is_open(second));
  target.reset();
  EXPECT_FALSE(is_open(second));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.release(), -1);
  }
  // The owner's destruction at the block's end did not close fd, since release had given it up.
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

}  // namespace
