#include "server/http_request.h"

#include <gtest/gtest.h>

#include <string>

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
std::optional<http::status> parse_status(const std::string& request) {
  RequestParser parser;
  limit_request(parser);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t offset = 0;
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
      // Not yet a whole request: the server would read on.
      {"GET /health HTTP/1.1\r\nHost: h\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.request), c.status) << c.request;
}

}  // namespace
