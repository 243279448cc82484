#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// While it lives, the process has no descriptor left: its soft limit is
// lowered and the rest are taken, so the next open fails with EMFILE, as in
// a daemon that a crowd of clients has run out of descriptors.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLowLimit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (rlim_t i = 0; i < kLowLimit; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(probe, -1);
    EXPECT_EQ(errno, EMFILE);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static constexpr rlim_t kLowLimit = 256;
  rlimit saved_{};
  std::vector<int> taken_;
};
