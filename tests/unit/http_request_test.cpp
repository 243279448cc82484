#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/answer_writer.h"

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

// Feeds a whole request to a parser set up as the server sets it up.
std::optional<http::status> parse_status(std::string request) {
  RequestStart start = read_request_start(request);
  if (start.other_major) return http::status::http_version_not_supported;
  RequestParser parser;
  limit_request(parser);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t offset = start.empty_lines;
  while (!ec && !parser.is_done() && offset < request.size()) {
    offset += parser.put(boost::asio::buffer(request.data() + offset, request.size() - offset), ec);
    if (ec == http::error::need_more) return std::nullopt;
  }
  if (!ec && parser.is_done()) ec = request_fault(parser);
  if (!ec) return http::status::ok;
  return status_for_read_error(ec);
}

TEST(StatusForReadError, MalformedRequestsAndLimits) {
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
      // Not yet a whole request: the server would read on.
      {"GET /health HTTP/1.1\r\nHost: h\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.request), c.status) << c.request;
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

TEST(ReadRequestStart, EmptyLinesAndTheVersion) {
  struct Case {
    std::string bytes;
    std::size_t empty_lines;
    bool line_whole;
    bool other_major;
    // The bytes after the call.
    std::string after;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", 0, true, false, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.0\r\n", 0, true, false, "GET / HTTP/1.0\r\n"},
      {"GET / HTTP/1.2\r\nHost: h", 0, true, false, "GET / HTTP/1.1\r\nHost: h"},
      {"\r\n\r\nGET / HTTP/1.9\r\n", 4, true, false, "\r\n\r\nGET / HTTP/1.1\r\n"},
      {"GET / HTTP/2.0\r\n", 0, true, true, "GET / HTTP/2.0\r\n"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, true, true, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"GET / HTTP/0.9\r\n", 0, true, true, "GET / HTTP/0.9\r\n"},
      // Not versions of the grammar: left for the parser to refuse.
      {"GET / HTTP/1.12\r\n", 0, true, false, "GET / HTTP/1.12\r\n"},
      {"GET / http/1.2\r\n", 0, true, false, "GET / http/1.2\r\n"},
      {"GET / HTTP/x.2\r\n", 0, true, false, "GET / HTTP/x.2\r\n"},
      {"GET /HTTP/1.2\r\n", 0, true, false, "GET /HTTP/1.2\r\n"},
      {"HTTP/1.2\r\n", 0, true, false, "HTTP/1.2\r\n"},
      // A version is only read in a whole line: one cut short may go on.
      {"GET / HTTP/1.2", 0, false, false, "GET / HTTP/1.2"},
      {"GET / HTTP/2.0", 0, false, false, "GET / HTTP/2.0"},
      {"\r\n\r", 2, false, false, "\r\n\r"},
      {"\r\n", 2, false, false, "\r\n"},
      {"", 0, false, false, ""},
  };
  for (auto& c : cases) {
    std::string bytes = c.bytes;
    RequestStart start = read_request_start(bytes);
    EXPECT_EQ(start.empty_lines, c.empty_lines) << c.bytes;
    EXPECT_EQ(start.line_whole, c.line_whole) << c.bytes;
    EXPECT_EQ(start.other_major, c.other_major) << c.bytes;
    EXPECT_EQ(bytes, c.after) << c.bytes;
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
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       AfterAnswer::kClose},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    limit_request(parser);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(c.request), ec);
    ASSERT_FALSE(ec) << c.request;
    ASSERT_TRUE(parser.is_done()) << c.request;
    EXPECT_EQ(answer_form(parser.get()).after, c.after) << c.request;
  }
}

}  // namespace
