#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kTankPath = "/tank";
inline constexpr const char* kOneContextDir = "/etc/one-context.d";
inline constexpr const char* kMountInfoFile = "/proc/self/mountinfo";

inline constexpr std::int64_t kExt4Magic = 0xEF53;
inline constexpr std::int64_t kNfsMagic = 0x6969;
inline constexpr std::uint64_t kReadOnlyFlag = 1;  // ST_RDONLY

inline constexpr std::string_view kTankNotMounted = "Storage pool is not mounted\n";
inline constexpr std::string_view kTankReadOnly = "Storage pool: read-only filesystem\n";
inline constexpr std::string_view kTankWrongLocalType =
    "Storage pool: wrong type of local filesystem\n";
inline constexpr std::string_view kTankWrongRemoteType =
    "Storage pool: wrong type of remote filesystem\n";

// Whether the pool takes writes, beyond what its mount flags say.
enum class Writes {
  kTaken,
  // The kernel refuses them although statfs does not say read-only, as
  // ext4 does after an error (see write_signals in checkTank.cpp).
  kRefused,
  // The daemon could not tell for want of its own descriptors or memory.
  kUnchecked,
};

// What a look at the pool's filesystem found.
struct PoolStatus {
  std::int64_t fs_type = 0;       // statfs f_type
  std::uint64_t mount_flags = 0;  // statfs f_flags
  Writes writes = Writes::kTaken;
};

// OpenNebula virtual machines keep the pool on a local ext4 filesystem;
// every other host mounts it over NFS.
enum class Hosting { kOpenNebula, kOther };

// True when a statfs of kOneContextDir succeeds.
bool is_opennebula();

// The storage-pool lines: "not mounted" alone when statfs of /tank fails,
// otherwise the read-only line (or kHostUnchecked when the daemon could not
// tell for want of its own resources) and then a wrong-type line, each when
// it applies; empty when the pool is fine.
std::string checkTank();

// The pool lines for a status (nullopt: statfs failed) in a hosting context.
std::string judge_tank(const std::optional<PoolStatus>& pool, Hosting hosting);

// What the mount table and an attempt to make an unnamed file (O_TMPFILE) in
// the pool showed. created_errno is 0 when the file was made (and at once
// let go), otherwise the errno of the failed open; nullopt when no attempt
// was made.
struct WriteSignals {
  bool mount_table_says_read_only = false;  // "ro" or "emergency_ro" in the super options
  bool mount_table_unread = false;          // its open failed for want of the daemon's resources
  std::optional<int> created_errno;
};

// kRefused when the mount table says read-only or the kernel refused the
// unnamed file with EROFS or EIO; kTaken when the file was made, or it was
// refused for a reason that says nothing of a read-only pool (no
// permission, no O_TMPFILE on this filesystem, a full pool); kUnchecked when
// the daemon's own shortage kept it from telling.
Writes judge_writes(const WriteSignals& signals);

// What one line of /proc/self/mountinfo says about the filesystem on device
// dev: nothing when the line is for another device, otherwise whether its
// super options hold "ro" or "emergency_ro".
std::optional<bool> mount_refuses_writes(std::string_view mountinfo_line, dev_t dev);
