// bench-probes: the limit the daemon's /health answer is measured against.
// Each of CONCURRENCY threads repeats, round after round, the work the
// probes of a healthy storage node cannot do without, and nothing else:
//
//   read the provisioning file;
//   stat the management site file (the role);
//   open a private link to the system bus, Hello, ListUnits, close;
//   read the IO pressure file;
//   statfs the OpenNebula context directory and the storage pool;
//   stat the pool, read the mount table and make and let go an unnamed file
//   in the pool (the pool's read-only test: kernels keep ST_RDONLY clear for
//   an ext4 that failed).
//
// It prints one JSON line: rounds, rounds per second, the time per round at
// p50 and p99 after the warm-up, and its own CPU time (utime + stime of
// /proc/self/stat, in clock ticks) over all rounds.
//
// With --health a round is instead the daemon's own health(), called as a
// worker calls it, without HTTP and without a hand-over between threads: set
// beside the limit and the daemon's /health answer, it shows how much of the
// difference lies in the probes' code and how much on the way to them.
//
//   bench-probes --concurrency 16 --seconds 2
//   bench-probes --health --seconds 2
#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "health.h"
#include "probes/checkPsiIo.h"
#include "probes/checkServices.h"
#include "probes/checkTank.h"
#include "probes/is_mgmt.h"
#include "probes/is_provisioned.h"
#include "probes/list_units_reply.h"
#include "probes/manager_names.h"

namespace {

std::int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// What /proc/self/stat tells of this process's cost so far.
struct Cost {
  long minor_faults = 0;
  long utime = 0;  // clock ticks
  long stime = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
};

Cost own_cost() {
  Cost cost;
  char text[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cost;
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return cost;
  text[got] = '\0';
  // Fields 10, 14 and 15, counted after the command name's closing parenthesis.
  const char* field = std::strrchr(text, ')');
  if (field == nullptr) return cost;
  std::sscanf(field + 2, "%*c %*d %*d %*d %*d %*d %*u %ld %*u %*u %*u %ld %ld", &cost.minor_faults,
              &cost.utime, &cost.stime);
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    cost.voluntary_switches = usage.ru_nvcsw;
    cost.involuntary_switches = usage.ru_nivcsw;
  }
  return cost;
}

// Reads a file to its end; false when it cannot be opened.
bool read_whole(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  return true;
}

const char* system_bus_address() {
  const char* from_environment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return (from_environment != nullptr && from_environment[0] != '\0') ? from_environment
                                                                      : kDefaultSystemBusAddress;
}

// One private link, Hello, ListUnits and close; false when any step failed.
bool list_units_once(const char* address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  bool listed = false;
  if (dbus_bus_register(connection, &error)) {
    DBusMessage* call = dbus_message_new_method_call(kManagerBusName, kManagerObjectPath,
                                                     kManagerInterface, kListUnitsMethod);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, call, DBUS_TIMEOUT_INFINITE, &error);
    dbus_message_unref(call);
    if (reply != nullptr) {
      listed = dbus_message_has_signature(reply, kListUnitsSignature);
      dbus_message_unref(reply);
    }
  }
  dbus_error_free(&error);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return listed;
}

bool probe_round(const char* address) {
  bool ok = read_whole(kWebAppConfigFile);
  struct stat status;
  ok &= ::stat(kMgmtSiteFile, &status) != 0;  // a storage node
  ok &= list_units_once(address);
  ok &= read_whole(kPressureIoFile);
  struct statfs filesystem;
  ok &= ::statfs(kOneContextDir, &filesystem) == 0;
  ok &= ::statfs(kTankPath, &filesystem) == 0;
  ok &= ::stat(kTankPath, &status) == 0;
  ok &= read_whole(kMountInfoFile);
  int unnamed = ::open(kTankPath, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  ok &= unnamed >= 0;
  if (unnamed >= 0) ::close(unnamed);
  return ok;
}

// One health() answer; false unless the host read as a healthy one.
bool health_round() {
  HealthResponse response;
  health(response, RequestHeader{});
  return response.body() == kHealthy;
}

struct Options {
  bool health = false;
  int concurrency = 1;
  double seconds = 2;
  double warmup_seconds = 0.2;
  long max_rounds = 1'000'000;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench-probes [--health] [--concurrency C] [--seconds S]\n"
               "                    [--warmup-seconds W] [--max-rounds M]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--health") {
    options.health = true;
    first = 2;
  }
  for (int i = first; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--concurrency") {
      options.concurrency = std::atoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::atof(value);
    } else if (name == "--warmup-seconds") {
      options.warmup_seconds = std::atof(value);
    } else if (name == "--max-rounds") {
      options.max_rounds = std::atol(value);
    } else {
      usage();
    }
  }
  if ((argc - first) % 2 != 0 || options.concurrency < 1 || options.max_rounds < 1) usage();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  const char* address = system_bus_address();
  // As the daemon does before its threads first use libdbus.
  if (options.health) dbus_threads_init_default();

  std::atomic<long> started{0};
  std::atomic<long> completed{0};
  std::atomic<long> errors{0};
  std::mutex merge;
  std::vector<std::int64_t> latencies;

  Cost before = own_cost();
  std::int64_t start = now_ns();
  std::int64_t warmup_end = start + static_cast<std::int64_t>(options.warmup_seconds * 1e9);
  std::int64_t deadline = warmup_end + static_cast<std::int64_t>(options.seconds * 1e9);

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.concurrency));
  for (int t = 0; t < options.concurrency; ++t) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> mine;
      for (;;) {
        std::int64_t began = now_ns();
        if (began >= deadline || started.fetch_add(1) >= options.max_rounds) break;
        if (!(options.health ? health_round() : probe_round(address))) ++errors;
        ++completed;
        std::int64_t done = now_ns();
        if (began >= warmup_end && done <= deadline) mine.push_back(done - began);
      }
      std::lock_guard lock(merge);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  std::int64_t end = std::min(now_ns(), deadline);
  Cost after = own_cost();

  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) -> double {
    if (latencies.empty()) return 0;
    auto rank =
        static_cast<std::size_t>(std::lround(p * static_cast<double>(latencies.size() - 1)));
    return static_cast<double>(latencies[rank]) / 1000.0;
  };
  double seconds = static_cast<double>(end - warmup_end) / 1e9;
  std::printf(
      "{\"answers\": %ld, \"measured\": %zu, \"seconds\": %.3f, \"rate\": %.1f, "
      "\"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"errors\": %ld, "
      "\"cpu_ticks\": %ld, \"utime_ticks\": %ld, \"stime_ticks\": %ld, \"minor_faults\": %ld, "
      "\"voluntary_switches\": %ld, \"involuntary_switches\": %ld, \"clk_tck\": %ld}\n",
      completed.load(), latencies.size(), seconds,
      seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0.0, percentile(0.5),
      percentile(0.99), percentile(1.0), errors.load(),
      after.utime + after.stime - before.utime - before.stime, after.utime - before.utime,
      after.stime - before.stime, after.minor_faults - before.minor_faults,
      after.voluntary_switches - before.voluntary_switches,
      after.involuntary_switches - before.involuntary_switches, sysconf(_SC_CLK_TCK));
  return errors.load() == 0 ? 0 : 1;
}
