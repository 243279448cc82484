#include "probes/checkTank.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

namespace {

constexpr std::int64_t kTmpfsMagic = 0x01021994;
constexpr std::int64_t kXfsMagic = 0x58465342;
const std::string kNotMounted(kTankNotMounted);
const std::string kReadOnly(kTankReadOnly);
const std::string kWrongLocal(kTankWrongLocalType);
const std::string kWrongRemote(kTankWrongRemoteType);

TEST(CheckTank, JudgesThePoolForItsHostingContext) {
  struct Case {
    const char* name;
    std::optional<PoolStatus> pool;
    Hosting hosting;
    std::string expected;
  } cases[] = {
      {"opennebula, writable ext4", PoolStatus{kExt4Magic, 0}, Hosting::kOpenNebula, ""},
      {"other, writable nfs", PoolStatus{kNfsMagic, 0}, Hosting::kOther, ""},
      {"other, read-only nfs", PoolStatus{kNfsMagic, kReadOnlyFlag}, Hosting::kOther, kReadOnly},
      {"opennebula, read-only xfs", PoolStatus{kXfsMagic, kReadOnlyFlag}, Hosting::kOpenNebula,
       kReadOnly + kWrongLocal},
      {"other, ext4", PoolStatus{kExt4Magic, 0}, Hosting::kOther, kWrongRemote},
      {"opennebula, nfs", PoolStatus{kNfsMagic, 0}, Hosting::kOpenNebula, kWrongLocal},
      {"other, read-only tmpfs", PoolStatus{kTmpfsMagic, kReadOnlyFlag | 0x20}, Hosting::kOther,
       kReadOnly + kWrongRemote},
      // Only the read-only bit of the mount flags matters.
      {"other, nfs nosuid noexec", PoolStatus{kNfsMagic, 0x2 | 0x8 | 0x400}, Hosting::kOther, ""},
      {"opennebula, ext4 gone read-only after an error",
       PoolStatus{kExt4Magic, 0, /*refuses_writes=*/true}, Hosting::kOpenNebula, kReadOnly},
      {"missing, opennebula", std::nullopt, Hosting::kOpenNebula, kNotMounted},
      {"missing, other", std::nullopt, Hosting::kOther, kNotMounted},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_tank(c.pool, c.hosting), c.expected) << c.name;
}

TEST(CheckTank, TellsAPoolThatRefusesWritesOnEveryKernel) {
  struct Case {
    const char* name;
    WriteSignals signals;
    bool refuses;
  } cases[] = {
      // An ext4 pool mounted errors=remount-ro after an error.
      {"6.1: mount table rw, unnamed file EROFS", {false, EROFS}, true},
      {"6.12: mount table rw, unnamed file EIO", {false, EIO}, true},
      {"6.15 and later: emergency_ro", {true, std::nullopt}, true},
      {"6.15 and later, both asked", {true, EROFS}, true},
      // Pools that take writes.
      {"healthy: the unnamed file is made", {false, 0}, false},
      {"errors=continue after an error: still made", {false, 0}, false},
      {"nfs: not asked", {false, std::nullopt}, false},
      // Refusals that are no sign of a read-only pool.
      {"pool root not writable by the daemon", {false, EACCES}, false},
      {"refused by a security module", {false, EPERM}, false},
      {"filesystem without unnamed files", {false, EOPNOTSUPP}, false},
      {"full pool", {false, ENOSPC}, false},
      {"quota reached", {false, EDQUOT}, false},
      {"the daemon out of descriptors", {false, EMFILE}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refuses_writes(c.signals), c.refuses) << c.name;
}

TEST(CheckTank, ReadsTheSuperOptionsOfTheMountOnTheDevice) {
  const dev_t loop0 = makedev(7, 0);
  struct Case {
    const char* line;
    std::optional<bool> refuses;
  } cases[] = {
      {"36 25 7:0 / /tank rw,relatime shared:1 - ext4 /dev/loop0 rw,errors=remount-ro", false},
      {"36 25 7:0 / /tank rw,relatime shared:1 - ext4 /dev/loop0 ro,errors=remount-ro", true},
      {"36 25 7:0 / /tank rw,relatime - ext4 /dev/loop0 rw,emergency_ro,errors=remount-ro", true},
      // Several optional fields, or none.
      {"36 25 7:0 / /tank rw shared:1 master:2 - ext4 /dev/loop0 rw,emergency_ro", true},
      {"36 25 7:0 / /tank rw - ext4 /dev/loop0 rw", false},
      // A mount point with an escaped blank.
      {"36 25 7:0 / /my\\040tank rw - ext4 /dev/loop0 ro", true},
      // Another device, or an option that only looks like ro.
      {"36 25 7:1 / /tank rw - ext4 /dev/loop1 ro", std::nullopt},
      {"36 25 17:0 / /tank rw - ext4 /dev/loop0 ro", std::nullopt},
      {"36 25 7:0 / /tank rw - ext4 /dev/loop0 rw,errors=ro", false},
      // Malformed lines say nothing.
      {"36 25 7:0 / /tank rw shared:1", std::nullopt},
      {"36 25 7:0 / /tank rw - ext4", std::nullopt},
      {"36 25 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_refuses_writes(c.line, loop0), c.refuses) << c.line;
}

}  // namespace
