#include "probes/checkTank.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <charconv>

#include "common/unique_fd.h"
#include "probes/line_reader.h"
#include "probes/split.h"

namespace {

bool parse_unsigned(std::string_view text, unsigned& value) {
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && rest == text.data() + text.size() && !text.empty();
}

// Since Linux 6.12 an ext4 filesystem that an error turned read-only keeps
// ST_RDONLY clear in statfs and shows "emergency_ro" only in its super
// options, so the mount table is the one place that tells.
bool pool_refuses_writes() {
  struct stat pool;
  if (::stat(kTankPath, &pool) != 0) return false;
  UniqueFd mountinfo(::open(kMountInfoFile, O_RDONLY | O_CLOEXEC));
  if (!mountinfo) return false;
  bool refuses = false;
  for_each_line(mountinfo.get(), [&](std::string_view line) {
    // Later entries are mounted over earlier ones: the last one counts.
    if (auto verdict = mount_refuses_writes(line, pool.st_dev)) refuses = *verdict;
    return true;
  });
  return refuses;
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

std::string judge_tank(const std::optional<PoolStatus>& pool, Hosting hosting) {
  if (!pool) return std::string(kTankNotMounted);
  std::string result;
  if ((pool->mount_flags & kReadOnlyFlag) != 0 || pool->refuses_writes) result += kTankReadOnly;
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
        .refuses_writes = false,
    };
    if ((pool->mount_flags & kReadOnlyFlag) == 0) pool->refuses_writes = pool_refuses_writes();
  }
  return judge_tank(pool, hosting);
}
