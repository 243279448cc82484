// A connection's bytes through the request rules the server applies: one
// parser per request set up by limit_request, pipelined requests one after
// another, the empty lines and the version read before the parser, the
// Host rule, the route, and the status for a failed read. The bytes arrive
// in pieces whose size the input's first byte sets, as reads from a socket
// would, and every piece size must give the same requests.
// Request boundaries must never depend on how the bytes arrive; how a
// malformed request ends may, in the last outcome only. Once Beast has asked
// for more of a header it waits for the header's end before it looks again,
// so a malformed header that never ends is refused when it comes in one read
// and waited on (until the client goes or the header limit) when it trickles;
// and a broken chunk header can be refused as 400 in one read and as 413 in
// pieces. Either way the connection ends there.
//
// What must hold: a request the parser finished consumed at least one byte
// and no more than it was given; a failed read ends the connection with 400,
// 413, 431 or 505 or a silent close (nothing after it is ever read as a request);
// the route is /health exactly when the target's path is; the path is a
// part of the target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/answer_writer.h"
#include "server/http_request.h"

namespace http = boost::beast::http;

namespace {

// What the server would do with each request of a connection, in order.
struct Outcome {
  enum Kind { kRouted, kRejected, kSilentClose, kWaiting } kind;
  int status = 0;                  // kRejected: the answer's status
  Route route = Route::kNotFound;  // kRouted
  bool keep_alive = false;
  bool operator==(const Outcome&) const = default;
};

void check_route(std::string_view target) {
  std::string_view path = target_path(target);
  if (!path.empty() &&
      (path.data() < target.data() || path.data() + path.size() > target.data() + target.size())) {
    std::abort();
  }
  if ((route_for(target) == Route::kHealth) != (path == "/health")) std::abort();
}

// Reads requests from bytes as the server reads them from a socket that
// delivers at most piece bytes at a time. The server rewrites a request
// line's later minor version in its buffer, so bytes is a copy of its own.
std::vector<Outcome> serve(std::string bytes, std::size_t piece) {
  std::vector<Outcome> outcomes;
  std::size_t offset = 0;
  for (;;) {
    RequestParser parser;
    limit_request(parser);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t buffered = 0;  // bytes of this request read from the socket so far
    bool line_read = false;
    for (;;) {
      // Beast's parser takes only whole header lines; whatever it left is
      // handed to it again together with the next piece.
      buffered = std::min(bytes.size() - offset, buffered + piece);
      if (!line_read) {
        // As the connection does: empty lines are dropped, and the request
        // line reaches the parser once it is whole or as long as a header.
        RequestStart start = read_request_start({bytes.data() + offset, buffered});
        offset += start.empty_lines;
        buffered -= start.empty_lines;
        if (start.other_major) {
          ec = make_error_code(RequestError::kVersionNotSupported);
          break;
        }
        line_read = start.line_whole || buffered >= kHeaderLimit;
        if (!line_read) {
          if (offset + buffered == bytes.size()) break;
          continue;
        }
      }
      std::size_t used = parser.put(boost::asio::buffer(bytes.data() + offset, buffered), ec);
      if (used > buffered) std::abort();
      offset += used;
      buffered -= used;
      if (ec == http::error::need_more) {
        ec = {};
        if (offset + buffered == bytes.size()) break;
        continue;
      }
      if (ec || parser.is_done()) break;
      if (used == 0 && offset + buffered == bytes.size()) break;
    }
    if (!ec && !parser.is_done()) {
      // The client stopped sending: at its end of stream the server closes.
      outcomes.push_back({Outcome::kWaiting});
      return outcomes;
    }
    if (!ec) ec = request_fault(parser);
    if (ec) {
      auto status = status_for_read_error(ec);
      if (!status) {
        outcomes.push_back({Outcome::kSilentClose});
        return outcomes;
      }
      int code = static_cast<int>(*status);
      if (code != 400 && code != 413 && code != 431 && code != 505) std::abort();
      if (error_body(*status).substr(0, 3) != std::to_string(code)) std::abort();
      outcomes.push_back({Outcome::kRejected, code});
      return outcomes;
    }
    const auto& request = parser.get();
    check_route(request.target());
    // Kept open as the connection keeps it: an HTTP/1.0 request with a
    // Transfer-Encoding ends it whatever it asked.
    bool keep_alive = answer_form(request).after == AfterAnswer::kKeepOpen;
    outcomes.push_back({Outcome::kRouted, 0, route_for(request.target()), keep_alive});
    if (!keep_alive) return outcomes;
  }
}

bool same_requests(const std::vector<Outcome>& whole, const std::vector<Outcome>& in_pieces) {
  if (whole.size() != in_pieces.size() || whole.empty()) return false;
  if (!std::equal(whole.begin(), whole.end() - 1, in_pieces.begin())) return false;
  const Outcome& a = whole.back();
  const Outcome& b = in_pieces.back();
  auto is_failure = [](const Outcome& o) {
    return o.kind == Outcome::kRejected || o.kind == Outcome::kSilentClose;
  };
  if (a == b || (is_failure(a) && is_failure(b))) return true;
  return (a.kind == Outcome::kWaiting && is_failure(b)) ||
         (b.kind == Outcome::kWaiting && is_failure(a));
}

void print_outcomes(const char* title, const std::vector<Outcome>& outcomes) {
  static constexpr const char* kKinds[] = {"routed", "rejected", "silent close", "waiting"};
  std::fprintf(stderr, "%s:\n", title);
  for (const auto& outcome : outcomes) {
    std::fprintf(stderr, "  %s status=%d health=%d keep_alive=%d\n", kKinds[outcome.kind],
                 outcome.status, outcome.route == Route::kHealth, outcome.keep_alive);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_route(bytes);
  auto whole = serve(std::string(bytes), bytes.size() + 1);
  auto in_pieces = serve(std::string(bytes), piece);
  if (!same_requests(whole, in_pieces)) {
    print_outcomes("read at once", whole);
    print_outcomes("read in pieces", in_pieces);
    std::abort();
  }
  return 0;
}
