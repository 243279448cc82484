// bench-load: the benchmark's HTTP load client. One thread with epoll keeps
// CONCURRENCY keep-alive connections busy, each with one request at a time,
// and prints one JSON line: answers, answers per second and the latency
// percentiles of the answers that completed after the warm-up.
//
//   bench-load --port 9199 --path /health --concurrency 16 --seconds 2
//   bench-load --port 9199 --path /health --hold 5000 --concurrency 16
//
// With --hold N it opens N connections, each asks once, and then holds them
// all idle: it prints {"held": N} and waits for its standard input to close
// (or --hold-seconds to pass) before it closes them. That is how the memory
// of idle monitoring connections is measured.
//
// Every run is bounded twice, by --seconds (or --hold-seconds) and by
// --max-answers, and stops by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 9199;
  std::string path = "/health";
  int concurrency = 1;
  double seconds = 2;
  double warmup_seconds = 0.2;
  long max_answers = 5'000'000;
  int hold = 0;
  double hold_seconds = 120;
};

// utime + stime of this process so far, in clock ticks: the load client's
// own CPU use tells whether it, rather than the server, set the pace.
long own_cpu_ticks() {
  struct tms times;
  if (::times(&times) == static_cast<clock_t>(-1)) return -1;
  return static_cast<long>(times.tms_utime + times.tms_stime);
}

std::int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench-load: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench-load [--host IPV4] [--port P] [--path /p] [--concurrency C]\n"
               "                  [--seconds S] [--warmup-seconds W] [--max-answers M]\n"
               "                  [--hold N] [--hold-seconds S]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = std::atoi(value);
    } else if (name == "--path") {
      options.path = value;
    } else if (name == "--concurrency") {
      options.concurrency = std::atoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::atof(value);
    } else if (name == "--warmup-seconds") {
      options.warmup_seconds = std::atof(value);
    } else if (name == "--max-answers") {
      options.max_answers = std::atol(value);
    } else if (name == "--hold") {
      options.hold = std::atoi(value);
    } else if (name == "--hold-seconds") {
      options.hold_seconds = std::atof(value);
    } else {
      usage();
    }
  }
  if (options.concurrency < 1 || options.port <= 0 || options.max_answers < 1) usage();
  return options;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What is known of an answer once its header has arrived.
struct AnswerHead {
  std::size_t total_bytes = 0;  // header and body
  int status = 0;
  bool closes = false;
};

// Parses the header of an answer at the start of data; nothing while the
// header is incomplete. A malformed header is status 0.
std::optional<AnswerHead> parse_head(std::string_view data) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  AnswerHead head;
  std::string_view header = data.substr(0, end + 2);
  auto line_end = header.find("\r\n");
  std::string_view status_line = header.substr(0, line_end);
  if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.")) {
    std::from_chars(status_line.data() + 9, status_line.data() + 12, head.status);
  }
  std::size_t length = 0;
  for (std::size_t at = line_end + 2; at < header.size();) {
    auto next = header.find("\r\n", at);
    std::string_view line = header.substr(at, next - at);
    at = next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (iequals(field, "content-length")) {
      std::from_chars(value.data(), value.data() + value.size(), length);
    } else if (iequals(field, "connection") && iequals(value, "close")) {
      head.closes = true;
    }
  }
  head.total_bytes = end + 4 + length;
  return head;
}

struct Connection {
  int fd = -1;
  bool connected = false;
  std::int64_t sent_at = 0;
  std::string received;
  int answers = 0;
};

class Load {
 public:
  explicit Load(const Options& options) : options_(options) {
    request_ = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host + "\r\n\r\n";
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &address_.sin_addr) != 1) usage();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
  }

  // Keeps concurrency connections asking until the time or the count runs
  // out, then prints the figures.
  int run() {
    long cpu_start = own_cpu_ticks();
    std::int64_t start = now_ns();
    warmup_end_ = start + static_cast<std::int64_t>(options_.warmup_seconds * 1e9);
    std::int64_t deadline = warmup_end_ + static_cast<std::int64_t>(options_.seconds * 1e9);
    connections_.resize(options_.concurrency);
    for (auto& connection : connections_) open(connection);
    while (now_ns() < deadline && answers_ < options_.max_answers) {
      step(deadline);
    }
    std::int64_t end = std::min(now_ns(), deadline);
    for (auto& connection : connections_) close_connection(connection);
    report(end - std::max(warmup_end_, start), own_cpu_ticks() - cpu_start, end - start);
    return 0;
  }

  // Opens options_.hold connections, at most concurrency of them asking at
  // once, holds them all and closes them when told to.
  int hold() {
    std::int64_t deadline = now_ns() + static_cast<std::int64_t>(options_.hold_seconds * 1e9);
    warmup_end_ = deadline;  // no latencies are kept
    connections_.resize(options_.hold);
    std::size_t opened = 0;
    while (now_ns() < deadline) {
      // Connections that have not had their answer yet.
      auto asking = [&] { return static_cast<long>(opened) - answers_; };
      while (opened < connections_.size() && asking() < options_.concurrency) {
        open(connections_[opened++]);
      }
      if (opened == connections_.size() && asking() <= 0) break;
      step(deadline);
    }
    std::size_t held = 0;
    for (auto& connection : connections_) held += connection.fd >= 0 && connection.answers > 0;
    std::printf("{\"held\": %zu, \"errors\": %ld}\n", held, errors_);
    std::fflush(stdout);
    // Wait for standard input to close, or the time to run out.
    while (now_ns() < deadline) {
      struct pollfd input = {.fd = 0, .events = POLLIN, .revents = 0};
      int ready = ::poll(&input, 1, 100);
      if (ready > 0) {
        char scratch[256];
        if (::read(0, scratch, sizeof scratch) <= 0) break;
      }
    }
    for (auto& connection : connections_) close_connection(connection);
    return 0;
  }

 private:
  void open(Connection& connection) {
    connection = Connection{};
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    if (rc < 0 && errno != EINPROGRESS) fail("connect");
    struct epoll_event event = {.events = EPOLLOUT, .data = {.ptr = &connection}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) < 0) fail("epoll_ctl");
  }

  void close_connection(Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = -1;
  }

  void reopen(Connection& connection) {
    ++reconnects_;
    close_connection(connection);
    open(connection);
  }

  void send_request(Connection& connection) {
    connection.sent_at = now_ns();
    ssize_t sent = ::send(connection.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    // The request is far smaller than any socket buffer; a short write would
    // mean a broken connection.
    if (sent != static_cast<ssize_t>(request_.size())) {
      ++errors_;
      reopen(connection);
    }
  }

  void step(std::int64_t deadline) {
    std::array<struct epoll_event, 256> events;
    int timeout_ms = static_cast<int>(std::max<std::int64_t>(1, (deadline - now_ns()) / 1'000'000));
    int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                           std::min(timeout_ms, 100));
    if (ready < 0) {
      if (errno == EINTR) return;
      fail("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      auto& connection = *static_cast<Connection*>(events[i].data.ptr);
      if (connection.fd < 0) continue;
      if (!connection.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          errno = error;
          fail("connect");
        }
        connection.connected = true;
        struct epoll_event event = {.events = EPOLLIN, .data = {.ptr = &connection}};
        epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
        send_request(connection);
        continue;
      }
      receive(connection);
    }
  }

  void receive(Connection& connection) {
    char chunk[16384];
    ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      // The server closed: an error only if it left an answer unfinished.
      if (!connection.received.empty() || connection.sent_at != 0) ++errors_;
      reopen(connection);
      return;
    }
    connection.received.append(chunk, static_cast<std::size_t>(got));
    auto head = parse_head(connection.received);
    if (!head || connection.received.size() < head->total_bytes) return;
    std::int64_t done = now_ns();
    ++answers_;
    ++connection.answers;
    if (done >= warmup_end_) latencies_.push_back(done - connection.sent_at);
    ++statuses_[head->status];
    if (connection.received.size() > head->total_bytes) ++errors_;  // nothing was pipelined
    connection.received.clear();
    connection.sent_at = 0;
    if (head->closes) {
      reopen(connection);
      return;
    }
    if (options_.hold == 0) send_request(connection);
  }

  void report(std::int64_t measured_ns, long cpu_ticks, std::int64_t run_ns) {
    std::sort(latencies_.begin(), latencies_.end());
    auto percentile = [&](double p) -> double {
      if (latencies_.empty()) return 0;
      auto rank =
          static_cast<std::size_t>(std::lround(p * static_cast<double>(latencies_.size() - 1)));
      return static_cast<double>(latencies_[rank]) / 1000.0;
    };
    double seconds = static_cast<double>(measured_ns) / 1e9;
    std::printf(
        "{\"answers\": %ld, \"measured\": %zu, \"seconds\": %.3f, \"rate\": %.1f, "
        "\"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"errors\": %ld, "
        "\"reconnects\": %ld, \"client_cpu_share\": %.2f, \"statuses\": {",
        answers_, latencies_.size(), seconds,
        seconds > 0 ? static_cast<double>(latencies_.size()) / seconds : 0.0, percentile(0.5),
        percentile(0.99), percentile(1.0), errors_, reconnects_,
        static_cast<double>(cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
            (static_cast<double>(run_ns) / 1e9));
    const char* separator = "";
    for (auto [status, count] : statuses_) {
      std::printf("%s\"%d\": %ld", separator, status, count);
      separator = ", ";
    }
    std::printf("}}\n");
  }

  Options options_;
  std::string request_;
  sockaddr_in address_{};
  int epoll_ = -1;
  std::vector<Connection> connections_;
  std::vector<std::int64_t> latencies_;
  std::map<int, long> statuses_;
  std::int64_t warmup_end_ = 0;
  long answers_ = 0;
  long errors_ = 0;
  long reconnects_ = 0;
};

void raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  raise_open_file_limit();
  Load load(options);
  return options.hold > 0 ? load.hold() : load.run();
}
