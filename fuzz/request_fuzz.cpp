// A connection's bytes through the server's real reader: serve_connection
// over a loopback TCP pair, with a probe that answers at once, the bytes
// sent in pieces whose size the input's first byte sets, the client's side
// ended after them. Its answers are judged against what Beast's own
// http::read makes of the same bytes over a test stream that hands them out
// a byte at a time and in large reads: the same requests, routed the same
// way, kept open or closed the same way, refused with the status Beast's
// error is answered with, except where one of the server's own rules
// decides, each of which is written in http_request.h and connection.cpp:
// the empty lines before a request line are stepped over; a later minor
// version of HTTP/1 is served as HTTP/1.1 and another major refused with
// 505; a line end but CRLF is refused with 400; the Host rule, the coding
// rule and the HTTP/1.0 framing rule refuse with 400 on the header, before
// any of the body is read; a header reaches the parser only once it is
// whole, so one the client never ends is closed silently at its end; and a
// request longer than the read buffer's bound may be refused. The judging
// stops at the first request a rule of the server's own decides, since Beast
// would read what follows otherwise. The server must answer and close every
// connection in time, whatever the bytes.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_request.h"
#include "tests/unit/served_bytes.h"

namespace http = boost::beast::http;

namespace {

// What Beast's reading makes of one request of the connection.
struct Read {
  enum Kind { kRequest, kFailed, kEnded } kind = kEnded;
  // kFailed: the status the server answers Beast's error with, or none for
  // a silent close.
  std::optional<http::status> refusal;
  // Whether the header was read whole, and what the server decides from
  // it.
  bool header_read = false;
  bool health = false;
  bool keep_alive = false;
  bool head = false;
  bool host_valid = true;
  bool framing_faulty = false;
  // Where the request starts in the connection's bytes, its empty lines
  // stepped over, and where it ends.
  std::size_t start = 0;
  std::size_t end = 0;
};

// The requests Beast's http::read finds in bytes, read_size bytes a read,
// up to the first that ends the connection.
std::vector<Read> beast_reads(std::string_view bytes, std::size_t read_size) {
  boost::asio::io_context loop;
  boost::beast::test::stream stream(loop, bytes);
  stream.read_size(read_size);
  stream.close_remote();
  boost::beast::flat_buffer buffer;
  std::vector<Read> reads;
  auto consumed = [&] { return stream.nread_bytes() - buffer.size(); };
  for (;;) {
    Read read;
    // The empty lines before a request line, which Beast's parser would
    // take for a malformed request line.
    boost::beast::error_code ec;
    for (;;) {
      auto data = buffer.data();
      std::string_view held(static_cast<const char*>(data.data()), data.size());
      if (held.starts_with("\r\n")) {
        buffer.consume(2);
        continue;
      }
      if (held.size() >= 2 || (held.size() == 1 && held[0] != '\r')) break;
      auto room = buffer.prepare(read_size);
      std::size_t n = stream.read_some(room, ec);
      buffer.commit(n);
      if (ec) break;
    }
    read.start = consumed();
    ec = {};
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The header first: the server judges it before it reads a body.
    http::read_header(stream, buffer, parser, ec);
    if (!ec) {
      const auto& request = parser.get();
      read.header_read = true;
      read.health = route_for(request.target()) == Route::kHealth;
      read.keep_alive = request.keep_alive();
      read.head = request.method() == http::verb::head;
      read.host_valid = host_is_valid(request);
      read.framing_faulty = request.count(http::field::transfer_encoding) != 0 &&
                            (request.version() < 11 || !parser.chunked());
      if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    }
    read.end = consumed();
    if (ec == http::error::end_of_stream) {
      reads.push_back(read);
      return reads;
    }
    if (ec) {
      read.kind = Read::kFailed;
      read.refusal = status_for_read_error(ec);
      reads.push_back(read);
      return reads;
    }
    read.kind = Read::kRequest;
    reads.push_back(read);
    if (!read.keep_alive) return reads;
  }
}

// Whether a line of the header that starts at start in bytes, the request
// line or those after it, ends in anything but CRLF.
bool bad_line_end(std::string_view bytes, std::size_t start, bool request_line) {
  std::string_view header = bytes.substr(start);
  header = header.substr(0, header.find("\r\n\r\n"));
  std::size_t line_end = header.find_first_of("\r\n");
  std::size_t from = request_line ? 0 : line_end;
  std::size_t to = request_line ? line_end : header.size();
  if (from == std::string_view::npos) return false;
  for (std::size_t i = from; i < header.size() && i <= to; ++i) {
    if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) return true;
    if (header[i] == '\r' && i + 1 < header.size() && header[i + 1] != '\n') return true;
  }
  return false;
}

// The major and minor digits of the version that ends the request line at
// start, if it ends in "HTTP/D.D" and CRLF.
std::optional<std::pair<char, char>> line_version(std::string_view bytes, std::size_t start) {
  std::string_view line = bytes.substr(start);
  auto end = line.find("\r\n");
  if (end == std::string_view::npos || end < 9) return std::nullopt;
  line = line.substr(0, end);
  std::string_view version = line.substr(line.size() - 9);
  if (!version.starts_with(" HTTP/") || version[7] != '.') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(version[6]) || !digit(version[8])) return std::nullopt;
  return std::pair{version[6], version[8]};
}

[[noreturn]] void fail(const char* why, std::size_t request, std::string_view answers) {
  std::fprintf(stderr, "request %zu: %s\nanswers left:\n%.*s\n", request, why,
               static_cast<int>(std::min<std::size_t>(answers.size(), 2000)), answers.data());
  std::abort();
}

// Judges the server's answers to bytes against Beast's reads of them,
// bytewise first or at once first, from request first on, answers holding
// the server's answers from that request's on.
void judge(std::string_view bytes, std::string_view answers, bool bytewise_first,
           std::size_t first = 0) {
  auto bytewise = beast_reads(bytes, 1);
  auto at_once = beast_reads(bytes, bytes.size() + 1);
  const std::vector<Read>& reads = bytewise_first ? bytewise : at_once;
  const std::vector<Read>& other_reads = bytewise_first ? at_once : bytewise;
  for (std::size_t i = first; i < reads.size(); ++i) {
    const Read& read = reads[i];
    // A later minor version of HTTP/1 is served as HTTP/1.1: what follows is
    // judged as the same bytes with that request's minor digit made 1, which
    // is what the server's reader hands its parser.
    if (auto version = line_version(bytes, read.start);
        version && version->first == '1' && version->second > '1' &&
        !bad_line_end(bytes, read.start, true) && !bad_line_end(bytes, read.start, false)) {
      std::string as_http11(bytes);
      as_http11[read.start + bytes.substr(read.start).find("\r\n") - 1] = '1';
      return judge(as_http11, answers, bytewise_first, i);
    }
    std::optional<unsigned> status =
        served_bytes::next_answer(answers, read.kind == Read::kRequest && read.head);
    auto expect = [&](unsigned wanted) {
      if (status != wanted) fail(("expected " + std::to_string(wanted)).c_str(), i, answers);
    };
    bool header_ends = bytes.substr(read.start).find("\r\n\r\n") != std::string_view::npos;
    // The server's own rules, in the order its reader applies them: the
    // request line's end, its version, the ends of the lines after it.
    if (bad_line_end(bytes, read.start, true)) return expect(400);
    if (auto version = line_version(bytes, read.start)) {
      if (version->first != '1') return expect(505);
      if (bad_line_end(bytes, read.start, false)) return expect(400);
    }
    if (bad_line_end(bytes, read.start, false)) return expect(400);
    // Past the read buffer's bound the server may refuse, where Beast reads
    // on into a buffer without one.
    std::size_t length = (read.kind == Read::kRequest ? read.end : bytes.size()) - read.start;
    if (length >= kHeaderLimit && (!status || *status == 400 || *status == 413 || *status == 431)) {
      return;
    }
    // Refused on its header, before any of the body is read.
    if (read.header_read && (!read.host_valid || read.framing_faulty)) return expect(400);
    switch (read.kind) {
      case Read::kEnded:
        if (status) fail("an answer after the client's last request", i, answers);
        return;
      case Read::kFailed: {
        const Read* other = i < other_reads.size() ? &other_reads[i] : nullptr;
        auto matches = [&](const Read& r) {
          if (r.kind != Read::kFailed) return false;
          return r.refusal ? status == static_cast<unsigned>(*r.refusal) : !status;
        };
        // Beast's reading of a malformed request depends on how its bytes
        // come; the server's must be one of its readings. A header that
        // never ends reaches the server's parser only at its limit, so the
        // end of the connection closes it silently where Beast's parser may
        // have refused it from its first bytes.
        if (!header_ends && !status) return;
        if (!matches(read) && !(other != nullptr && matches(*other))) {
          fail(read.refusal
                   ? ("expected " + std::to_string(static_cast<unsigned>(*read.refusal))).c_str()
                   : "expected a silent close",
               i, answers);
        }
        return;
      }
      case Read::kRequest:
        expect(read.health ? 200 : 404);
        if (!read.keep_alive) {
          if (!answers.empty()) fail("bytes after the answer that closes", i, answers);
          return;
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Whole, a byte at a time, or pieces of up to 4 KiB.
  std::size_t piece = data[0] == 0 ? 0 : data[0] == 1 ? 1 : std::size_t{1} << (data[0] % 13);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto answers = served_bytes::serve(bytes, {.piece = piece, .end_after = true});
  if (!answers) {
    std::fprintf(stderr, "no answer and close in time\n");
    std::abort();
  }
  // Request boundaries never depend on how the bytes come.
  judge(bytes, *answers, true);
  judge(bytes, *answers, false);
  return 0;
}
