/*
 * Tests three steps of the pool check, each from a table. mount_refuses_writes reads one mount
 * table line for a given device and says whether its superblock options refuse writes.
 * judge_writes merges that answer with the result of trying to create an unnamed file into one
 * Writes verdict. judge_tank takes the pool's filesystem type, mount flags and that verdict, or
 * nothing if the pool is absent, and returns the messages to report, empty when the pool is fine
 * for its hosting.
 */
#include "probes/checkTank.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "probes/own_shortage.h"

namespace {

// These types are neither ext4, which OpenNebula hosting expects, nor nfs, which other hosting
// expects, so they draw the wrong-type message for either hosting.
constexpr std::int64_t kTmpfsMagic = 0x01021994;
constexpr std::int64_t kXfsMagic = 0x58465342;
// Held as std::string so that expectations can join two messages with +. A write message always
// comes before a type message.
const std::string kNotMounted(kTankNotMounted);
const std::string kReadOnly(kTankReadOnly);
const std::string kWrongLocal(kTankWrongLocalType);
const std::string kWrongRemote(kTankWrongRemoteType);
const std::string kUnchecked(kHostUnchecked);

// An absent pool gives only the not-mounted message, whatever the hosting. Otherwise the read-only
// message appears if the read-only flag is set or the writes are refused. Failing that, the
// unchecked message appears if the writes are unchecked. A wrong-type message follows either. A
// PoolStatus built with two values is judged as taking writes, as the empty results show.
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
       PoolStatus{kExt4Magic, 0, Writes::kRefused}, Hosting::kOpenNebula, kReadOnly},
      {"opennebula, ext4 the daemon could not test", PoolStatus{kExt4Magic, 0, Writes::kUnchecked},
       Hosting::kOpenNebula, kUnchecked},
      {"other, tmpfs the daemon could not test", PoolStatus{kTmpfsMagic, 0, Writes::kUnchecked},
       Hosting::kOther, kUnchecked + kWrongRemote},
      {"read-only flag settles it, untested or not",
       PoolStatus{kExt4Magic, kReadOnlyFlag, Writes::kUnchecked}, Hosting::kOpenNebula, kReadOnly},
      {"missing, opennebula", std::nullopt, Hosting::kOpenNebula, kNotMounted},
      {"missing, other", std::nullopt, Hosting::kOther, kNotMounted},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_tank(c.pool, c.hosting), c.expected) << c.name;
}

// The signals are, in order: whether the mount table shows the pool emergency read-only, whether
// the mount table could not be read, and the errno from making an unnamed file. That errno is 0 on
// success and empty when not tried. Emergency read-only, EROFS or EIO means refused. EMFILE,
// ENFILE and ENOMEM are the daemon's own shortage and give unchecked. Any other errno still counts
// as taking writes. With the mount table unread, only a made file or EROFS decides, and the rest
// give unchecked.
TEST(CheckTank, TellsAPoolThatRefusesWritesOnEveryKernel) {
  struct Case {
    const char* name;
    WriteSignals signals;
    Writes writes;
  } cases[] = {
      // An ext4 pool mounted errors=remount-ro after an error.
      {"6.1: mount table rw, unnamed file EROFS", {false, false, EROFS}, Writes::kRefused},
      {"6.12: mount table rw, unnamed file EIO", {false, false, EIO}, Writes::kRefused},
      {"6.15 and later: emergency_ro", {true, false, std::nullopt}, Writes::kRefused},
      {"6.15 and later, both asked", {true, false, EROFS}, Writes::kRefused},
      // Pools that take writes.
      {"healthy: the unnamed file is made", {false, false, 0}, Writes::kTaken},
      {"errors=continue after an error: still made", {false, false, 0}, Writes::kTaken},
      {"nfs: not asked", {false, false, std::nullopt}, Writes::kTaken},
      // Refusals that are no sign of a read-only pool.
      {"pool root not writable by the daemon", {false, false, EACCES}, Writes::kTaken},
      {"refused by a security module", {false, false, EPERM}, Writes::kTaken},
      {"filesystem without unnamed files", {false, false, EOPNOTSUPP}, Writes::kTaken},
      {"full pool", {false, false, ENOSPC}, Writes::kTaken},
      {"quota reached", {false, false, EDQUOT}, Writes::kTaken},
      // The daemon's own shortage: it cannot tell, unless something did.
      {"no descriptor for the unnamed file", {false, false, EMFILE}, Writes::kUnchecked},
      {"no open file left in the system", {false, false, ENFILE}, Writes::kUnchecked},
      {"no memory for the unnamed file", {false, false, ENOMEM}, Writes::kUnchecked},
      {"mount table unread, nfs", {false, true, std::nullopt}, Writes::kUnchecked},
      {"mount table unread, file refused for no permission",
       {false, true, EACCES},
       Writes::kUnchecked},
      {"mount table unread, file made", {false, true, 0}, Writes::kTaken},
      {"mount table unread, file refused EROFS", {false, true, EROFS}, Writes::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_writes(c.signals), c.writes) << c.name;
}

// The third field must equal the device's major:minor exactly, so 17:0 does not match 7:0. The
// superblock options are the third field after the lone "-" separator. Options before the
// separator, such as the mount's own rw, are ignored. A whole "ro" or "emergency_ro" option gives
// true, and errors=ro does not count. Another device, a missing separator or missing superblock
// options give no answer.
TEST(CheckTank, ReadsTheSuperOptionsOfTheMountOnTheDevice) {
  // Device 7:0 matches the "7:0" field of the lines, whose source is /dev/loop0.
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
