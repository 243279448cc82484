#include "probes/checkTank.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <charconv>

#include "common/unique_fd.h"
#include "probes/line_reader.h"
#include "probes/own_shortage.h"
#include "probes/split.h"

namespace {

bool parse_unsigned(std::string_view text, unsigned& value) {
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && rest == text.data() + text.size() && !text.empty();
}

// An ext4 filesystem that an error turned read-only (errors=remount-ro)
// refuses writes, yet no kernel Debian ships says so in statfs: ST_RDONLY
// stays clear. What else tells depends on the kernel:
//
//   kernel               mount table super options   unnamed file (O_TMPFILE)
//   6.1 (Debian 12)      rw                          EROFS
//   6.12 (Debian 13)     rw                          EIO
//   6.15 and later       emergency_ro                EROFS
//
// On 6.1 even fsync of a descriptor of the pool and access(W_OK) succeed;
// an attempt to create a file is the one test that tells on all of them.
// An unnamed file has no name to leave behind: it is freed when its
// descriptor is closed, a moment later, and a crash in between leaves an
// orphan inode that the next mount frees. The mount table is read first, as
// it costs the pool nothing.
void read_mount_table(dev_t pool_device, WriteSignals& signals) {
  UniqueFd mountinfo(::open(kMountInfoFile, O_RDONLY | O_CLOEXEC));
  if (!mountinfo) {
    signals.mount_table_unread = is_own_shortage(errno);
    return;
  }
  for_each_line(mountinfo.get(), [&](std::string_view line) {
    // Later entries are mounted over earlier ones: the last one counts.
    if (auto verdict = mount_refuses_writes(line, pool_device)) {
      signals.mount_table_says_read_only = *verdict;
    }
    return true;
  });
}

// errno of an attempt to make an unnamed file in the pool, 0 when it was made.
int try_unnamed_file() {
  UniqueFd file(::open(kTankPath, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  return file ? 0 : errno;
}

WriteSignals write_signals(std::int64_t fs_type) {
  WriteSignals signals;
  struct stat pool;
  if (::stat(kTankPath, &pool) != 0) return signals;
  read_mount_table(pool.st_dev, signals);
  // NFS has no unnamed files: the attempt would cost a round trip to the
  // server to learn nothing, and an NFS pool mounted read-only sets
  // ST_RDONLY.
  if (!signals.mount_table_says_read_only && fs_type != kNfsMagic) {
    signals.created_errno = try_unnamed_file();
  }
  return signals;
}

// The device is the third field of a line. Finding it takes no more than a
// scan, so only the lines of the pool's device are taken apart: the mount
// table is read on every answer and has a line for every mount.
std::optional<std::string_view> device_field(std::string_view mountinfo_line) {
  std::size_t start = 0;
  for (int field = 0; field < 2; ++field) {
    start = mountinfo_line.find(' ', start);
    if (start == std::string_view::npos) return std::nullopt;
    ++start;
  }
  std::string_view rest = mountinfo_line.substr(start);
  return rest.substr(0, rest.find(' '));
}

bool is_device(std::string_view field, dev_t dev) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  return parse_unsigned(field.substr(0, colon), major_number) &&
         parse_unsigned(field.substr(colon + 1), minor_number) && major_number == major(dev) &&
         minor_number == minor(dev);
}

}  // namespace

std::optional<bool> mount_refuses_writes(std::string_view mountinfo_line, dev_t dev) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
  // the third field is the device, and the super options come third after the
  // "-" that ends the optional fields. Paths escape blanks, so blanks split.
  auto device = device_field(mountinfo_line);
  if (!device || !is_device(*device, dev)) return std::nullopt;
  auto fields = split(mountinfo_line, ' ');
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 3 >= fields.size()) return std::nullopt;
  for (std::string_view option : split(fields[separator + 3], ',')) {
    if (option == "ro" || option == "emergency_ro") return true;
  }
  return false;
}

Writes judge_writes(const WriteSignals& signals) {
  if (signals.mount_table_says_read_only) return Writes::kRefused;
  if (!signals.created_errno)
    return signals.mount_table_unread ? Writes::kUnchecked : Writes::kTaken;
  int error = *signals.created_errno;
  if (error == EROFS || error == EIO) return Writes::kRefused;
  // A file made settles it, whatever the mount table could not say.
  if (error == 0) return Writes::kTaken;
  if (is_own_shortage(error) || signals.mount_table_unread) return Writes::kUnchecked;
  return Writes::kTaken;
}

std::string judge_tank(const std::optional<PoolStatus>& pool, Hosting hosting) {
  if (!pool) return std::string(kTankNotMounted);
  std::string result;
  if ((pool->mount_flags & kReadOnlyFlag) != 0 || pool->writes == Writes::kRefused) {
    result += kTankReadOnly;
  } else if (pool->writes == Writes::kUnchecked) {
    result += kHostUnchecked;
  }
  if (hosting == Hosting::kOpenNebula) {
    if (pool->fs_type != kExt4Magic) result += kTankWrongLocalType;
  } else {
    if (pool->fs_type != kNfsMagic) result += kTankWrongRemoteType;
  }
  return result;
}

bool is_opennebula() {
  struct statfs context;
  return ::statfs(kOneContextDir, &context) == 0;
}

std::string checkTank() {
  Hosting hosting = is_opennebula() ? Hosting::kOpenNebula : Hosting::kOther;
  std::optional<PoolStatus> pool;
  if (struct statfs status; ::statfs(kTankPath, &status) == 0) {
    pool = PoolStatus{
        .fs_type = static_cast<std::int64_t>(status.f_type),
        .mount_flags = static_cast<std::uint64_t>(status.f_flags),
        .writes = Writes::kTaken,
    };
    if ((pool->mount_flags & kReadOnlyFlag) == 0)
      pool->writes = judge_writes(write_signals(pool->fs_type));
  }
  return judge_tank(pool, hosting);
}
