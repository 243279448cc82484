#include "server/http_request.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/answer_writer.h"
#include "tests/unit/served_bytes.h"

namespace http = boost::beast::http;

namespace {

TEST(RouteFor, OnlyTheExactHealthPath) {
  struct Case {
    const char* target;
    Route route;
  } cases[] = {
      {"/health", Route::kHealth},
      {"/health?", Route::kHealth},
      {"/health?x=1&y", Route::kHealth},
      {"http://monitor.example/health", Route::kHealth},
      {"http://monitor.example:9199/health?x", Route::kHealth},
      {"https://h/health", Route::kHealth},
      {"/health/", Route::kNotFound},
      {"/healthz", Route::kNotFound},
      {"/Health", Route::kNotFound},
      {"//health", Route::kNotFound},
      {"/", Route::kNotFound},
      {"", Route::kNotFound},
      {"*", Route::kNotFound},
      {"health", Route::kNotFound},
      {"http://monitor.example", Route::kNotFound},
      {"http://monitor.example?/health", Route::kNotFound},
      {"/x?/health", Route::kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(route_for(c.target), c.route) << c.target;
}

// The status each request is answered with by the server's real reader
// (served_bytes: serve_connection over loopback), whole and in pieces, the
// client's side ended after it, so that a connection kept open for a next
// request is closed at that end.
TEST(ServedBytes, MalformedRequestsAndLimitsAreAnsweredWithTheirStatus) {
  const std::string big_header = "X-Filler: " + std::string(std::size_t{70} * 1024, 'a') + "\r\n";
  struct Case {
    std::string request;
    std::optional<http::status> status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: h\r\n\r\n", http::status::ok},
      {"GET /health HTTP/1.0\r\n\r\n", http::status::ok},
      {"FOO /health HTTP/1.1\r\nHost: h\r\n\r\n", http::status::ok},
      {"GET /health HTTP/1.1\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: a b/c\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.0\r\nHost: a/b\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: user@h\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: h:port\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: \r\n\r\n", http::status::ok},
      {"GET /health HTTP/1.1\r\nHost: [::1]:9199\r\n\r\n", http::status::ok},
      {"GARBAGE\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       http::status::bad_request},
      {"GET /health HTTP/1.1\r\nHost: h\r\n" + big_header + "\r\n",
       http::status::request_header_fields_too_large},
      {"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n",
       http::status::payload_too_large},
      // A body whose length cannot be known is refused, never read as empty.
      {"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       http::status::bad_request},
      {"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       http::status::bad_request},
      {"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n",
       http::status::ok},
      {"GET /health HTTP/1.2\r\nHost: h\r\n\r\n", http::status::ok},
      {"GET /health HTTP/1.9\r\n\r\n", http::status::bad_request},
      {"GET /health HTTP/2.0\r\nHost: h\r\n\r\n", http::status::http_version_not_supported},
      {"GET /health HTTP/1.10\r\nHost: h\r\n\r\n", http::status::bad_request},
      {"\r\n\r\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n", http::status::ok},
      {"\n\nGET /health HTTP/1.1\r\nHost: h\r\n\r\n", http::status::bad_request},
      // Not a whole request when the client ends: closed without an answer.
      {"GET /health HTTP/1.1\r\nHost: h\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> statuses;
    if (c.status) statuses.push_back(static_cast<unsigned>(*c.status));
    for (std::size_t piece : {std::size_t{0}, std::size_t{5}}) {
      auto got = served_bytes::serve(c.request, {.piece = piece, .end_after = true});
      ASSERT_TRUE(got) << "no answer and close in time to: " << c.request;
      EXPECT_EQ(served_bytes::answer_statuses(*got), statuses)
          << c.request.substr(0, 200) << "\n---\n"
          << got->substr(0, 500);
    }
  }
}

TEST(HostValueIsValid, UriHostAndPort) {
  struct Case {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"monitor.example", true},
      {"monitor.example:9199", true},
      {"192.0.2.7:80", true},
      {"xn--bcher-kva.example", true},
      {"a-b_c~d!$&'()*+,;=", true},
      {"%41%6a", true},
      {"[::1]", true},
      {"[2001:db8::7]:9199", true},
      {"[::ffff:192.0.2.7]", true},
      {"[v1.fe80::a+en1]", true},
      {"", true},
      {"h:", true},
      {":9199", true},
      {"a b/c", false},
      {"a/b", false},
      {"user@h", false},
      {"h:port", false},
      {"h:80:80", false},
      {"h:-1", false},
      {"%4", false},
      {"%zz", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[fe80::1%eth0]", false},
      {"[1.2.3.4]", false},
      {"[]", false},
      {"[v1]", false},
      {"[v.x]", false},
      {"[vz.x]", false},
      {"h\x80", false},
      {std::string_view("h\0x", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_value_is_valid(c.value), c.valid) << c.value;
}

// Reads bytes as the server's reader does, whole or a byte more at a time,
// dropping the empty lines it is told of; the bytes left are in bytes.
RequestStart read_start(std::string& bytes, bool bytewise) {
  RequestStartReader reader;
  if (!bytewise) {
    RequestStart start = reader.read(bytes);
    bytes.erase(0, start.empty_lines);
    return start;
  }
  std::string all = bytes;
  bytes.clear();
  RequestStart start;
  for (char c : all) {
    bytes += c;
    start = reader.read(bytes);
    bytes.erase(0, start.empty_lines);
    if (start.fault || start.header_whole) break;
  }
  return start;
}

TEST(RequestStartReader, EmptyLinesLineEndsAndTheVersion) {
  constexpr auto kOtherMajor = RequestError::kVersionNotSupported;
  constexpr auto kBadLineEnd = RequestError::kBadLineEnd;
  struct Case {
    std::string bytes;
    bool header_whole;
    std::optional<RequestError> fault;
    // The bytes after the read, the empty lines dropped, where they are
    // whole; bytes read after a fault are left as they came.
    std::string after;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, {}, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", true, {}, "GET / HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\nbody", true, {}, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"\r\n\r\nGET / HTTP/1.9\r\n\r\n", true, {}, "GET / HTTP/1.1\r\n\r\n"},
      {"GET / HTTP/2.0\r\n", false, kOtherMajor, "GET / HTTP/2.0\r\n"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, kOtherMajor, "PRI * HTTP/2.0\r\n"},
      {"GET / HTTP/0.9\r\n", false, kOtherMajor, "GET / HTTP/0.9\r\n"},
      // Not versions of the grammar: left for the parser to refuse.
      {"GET / HTTP/1.12\r\n\r\n", true, {}, "GET / HTTP/1.12\r\n\r\n"},
      {"GET / http/1.2\r\n\r\n", true, {}, "GET / http/1.2\r\n\r\n"},
      {"GET / HTTP/x.2\r\n\r\n", true, {}, "GET / HTTP/x.2\r\n\r\n"},
      {"GET /HTTP/1.2\r\n\r\n", true, {}, "GET /HTTP/1.2\r\n\r\n"},
      {"HTTP/1.2\r\n\r\n", true, {}, "HTTP/1.2\r\n\r\n"},
      // Cut short: the reading goes on.
      {"GET / HTTP/1.2", false, {}, "GET / HTTP/1.2"},
      {"GET / HTTP/2.0", false, {}, "GET / HTTP/2.0"},
      {"GET / HTTP/1.0\r", false, {}, "GET / HTTP/1.0\r"},
      {"GET / HTTP/1.2\r\nHost: h\r\n", false, {}, "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r", false, {}, "GET / HTTP/1.1\r\nHost: h\r\n\r"},
      {"\r\n\r", false, {}, "\r"},
      {"\r\n", false, {}, ""},
      {"", false, {}, ""},
      // A line ends in CRLF only, an empty one too, whatever its version.
      {"GET / HTTP/1.0\n\n", false, kBadLineEnd, "GET / HTTP/1.0\n"},
      {"GET / HTTP/2.0\n", false, kBadLineEnd, "GET / HTTP/2.0\n"},
      {"GET / HTTP/1.0\rX", false, kBadLineEnd, "GET / HTTP/1.0\rX"},
      {"GET /\r HTTP/1.0\r\n", false, kBadLineEnd, "GET /\r "},
      {"\nGET / HTTP/1.1\r\n", false, kBadLineEnd, "\n"},
      {"\r\n\nGET / HTTP/1.1\r\n", false, kBadLineEnd, "\n"},
      {"\r\r\n", false, kBadLineEnd, "\r\r"},
      {"GET / HTTP/1.1\r\nHost: h\n\n", false, kBadLineEnd, "GET / HTTP/1.1\r\nHost: h\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\n", false, kBadLineEnd, "GET / HTTP/1.1\r\nHost: h\r\n\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", false, kBadLineEnd,
       "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb"},
      // The header ends at its empty line; what follows is the body's.
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\nline\nline\r",
       true,
       {},
       "POST / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      std::string bytes = c.bytes;
      RequestStart start = read_start(bytes, bytewise);
      EXPECT_EQ(start.header_whole, c.header_whole) << c.bytes << bytewise;
      EXPECT_EQ(start.fault, c.fault ? make_error_code(*c.fault) : boost::beast::error_code{})
          << c.bytes << bytewise;
      // Read whole, the bytes are all there; a byte at a time, only up to
      // the one that decided.
      EXPECT_TRUE(bytewise ? bytes == c.after : bytes.starts_with(c.after)) << c.bytes << bytewise;
    }
  }
}

TEST(AnswerForm, KeptOpenOnlyWhenAskedAndTheFramingIsTrusted) {
  struct Case {
    std::string request;
    AfterAnswer after;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", AfterAnswer::kKeepOpen},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", AfterAnswer::kClose},
      {"GET / HTTP/1.0\r\n\r\n", AfterAnswer::kClose},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", AfterAnswer::kKeepOpen},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       AfterAnswer::kKeepOpen},
  };
  // The header alone decides.
  for (const auto& c : cases) {
    RequestParser parser;
    limit_request(parser);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(c.request), ec);
    ASSERT_FALSE(ec) << c.request;
    ASSERT_TRUE(parser.is_header_done()) << c.request;
    EXPECT_EQ(answer_form(parser.get()).after, c.after) << c.request;
  }
  // The server refuses an HTTP/1.0 request with a Transfer-Encoding
  // (request_fault) before it gets here, and some versions of Beast's parser
  // refuse it themselves; made by hand, its header still asks for a close
  // whatever its Connection field says.
  http::request<http::empty_body> untrusted(http::verb::post, "/", 10);
  untrusted.set(http::field::connection, "keep-alive");
  untrusted.set(http::field::transfer_encoding, "chunked");
  EXPECT_EQ(answer_form(untrusted).after, AfterAnswer::kClose);
}

// The same bytes, whole and a byte at a time, get the same answers through
// the server's reader, and every case is answered and closed by the server
// while the client still waits: a request line that ends otherwise than in
// CRLF is refused at once, never held for more bytes.
TEST(ServedBytes, ALineEndedButByCrlfIsRefusedAtOnce) {
  struct Case {
    std::string sent;
    std::vector<unsigned> statuses;
  } cases[] = {
      {"GET /health HTTP/1.0\r\n\r\n", {200}},
      {"GET /health HTTP/1.0\n\n", {400}},
      {"GET /health HTTP/1.0\n", {400}},
      {"GET /health HTTP/1.1\nHost: h\n\n", {400}},
      {"GET /health HTTP/1.0\r\r\n\r\n", {400}},
      {"\nGET /health HTTP/1.0\r\n\r\n", {400}},
      {"\r\n\nGET /health HTTP/1.0\r\n\r\n", {400}},
      // Header lines are Beast's parser's, which takes CRLF only as well.
      {"GET /health HTTP/1.1\r\nHost: h\n\n", {400}},
      {"GET /health HTTP/1.1\r\nHost: h\r\n\n", {400}},
      // A later request of the same connection.
      {"GET /x HTTP/1.1\r\nHost: h\r\n\r\nGET /health HTTP/1.1\n", {404, 400}},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody\n"
       "GET /health HTTP/1.0\r\n\r\n",
       {404, 400}},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody\r\n"
       "GET /health HTTP/1.0\r\n\r\n",
       {404, 200}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      auto got = served_bytes::serve(c.sent, {.piece = piece});
      ASSERT_TRUE(got) << "no answer and close in time to: " << c.sent;
      EXPECT_EQ(served_bytes::answer_statuses(*got), c.statuses) << c.sent << "\n---\n" << *got;
    }
  }
}

// HTTP/1.0 has no transfer codings: a request of it with a Transfer-Encoding
// is refused with 400 and a close, by the server's own rule and so the same
// whatever Beast is underneath. Each case ends with a request that would be
// answered if the connection were kept open.
TEST(ServedBytes, AnHttp10RequestWithATransferEncodingIsRefused) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 16\r\nConnection: close\r\n\r\n400 Bad Request\n";
  struct Case {
    std::string sent;
    std::vector<unsigned> statuses;
    // The whole answer, where it is a refusal.
    bool exactly_refused;
  } cases[] = {
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {400}, true},
      {"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nbody\r\n0\r\n\r\n" +
           next,
       {400},
       true},
      {"GET /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {400}, true},
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next,
       {400},
       true},
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n" + next, {400}, true},
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n" +
           next,
       {400},
       true},
      // Refused on its header, while the client still holds its body back.
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", {400}, true},
      // A body past the limit is refused for its framing, not its size.
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", {400}, true},
      // The controls: HTTP/1.1 chunked, and HTTP/1.0 with a length.
      {"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {200, 404},
       false},
      {"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody" + next,
       {200, 404},
       false},
      {"POST /health HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody" + next, {200}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
      auto got = served_bytes::serve(c.sent, {.piece = piece});
      ASSERT_TRUE(got) << "no answer and close in time to: " << c.sent;
      EXPECT_EQ(served_bytes::answer_statuses(*got), c.statuses) << c.sent << "\n---\n" << *got;
      if (c.exactly_refused) {
        EXPECT_EQ(*got, refused) << c.sent;
      }
    }
  }
}

// A chunk's line (its size, its extensions) and a trailer's line have no
// limit of their own: the bound on the connection's read buffer refuses one
// longer than a header may be, whole or in pieces, with 400 and a close,
// whichever Beast counts the trailer against.
TEST(ServedBytes, AChunkLineLongerThanTheBufferIsRefused) {
  const std::string start =
      "POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string sent;
    std::vector<unsigned> statuses;
  } cases[] = {
      {start + "0;" + std::string(70000, 'x') + "\r\n\r\n" + next, {400}},
      {start + "4;" + std::string(70000, 'x') + "\r\nbody\r\n0\r\n\r\n" + next, {400}},
      {start + "0\r\nX-Trailer: " + std::string(70000, 'x') + "\r\n\r\n" + next, {400}},
      {start + "0\r\nX-Trailer: " + std::string(70000, 'x'), {400}},
      {start + "0;" + std::string(1000, 'x') + "\r\n\r\n" + next, {200, 404}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
      auto got = served_bytes::serve(c.sent, {.piece = piece});
      ASSERT_TRUE(got) << "no answer and close in time, in pieces of " << piece;
      EXPECT_EQ(served_bytes::answer_statuses(*got), c.statuses)
          << "in pieces of " << piece << "\n---\n"
          << *got;
    }
  }
}

}  // namespace
