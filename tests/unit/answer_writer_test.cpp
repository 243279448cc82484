#include "server/answer_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace http = boost::beast::http;

namespace {

// The bytes Beast's own serializer writes for answer.
std::string serialized(Answer& answer) {
  http::response_serializer<http::string_body> serializer(answer);
  std::string wire;
  boost::beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code& /*ec*/, const auto& buffers) {
      std::size_t size = 0;
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
      }
      serializer.consume(size);
    });
  }
  EXPECT_FALSE(ec) << ec.message();
  return wire;
}

// Every form an answer leaves in, for the statuses the server answers with,
// written as Beast's serializer writes the same finished message.
TEST(FinishAnswer, WritesWhatBeastsSerializerWrites) {
  struct Case {
    http::status status;
    std::string body;
    // A reason of the answer's own, or none for the status's.
    std::string reason;
    // Fields set before the answer is finished.
    bool nosniff;
  } answers[] = {
      {http::status::ok, "System is healthy\n", "", false},
      {http::status::ok, "Not provisioned\n", "", false},
      {http::status::internal_server_error, "Service a.service is not running\n", "", false},
      {http::status::not_found, "404 page not found\n", "", true},
      {http::status::bad_request, "400 Bad Request\n", "", false},
      {http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n", "",
       false},
      {http::status::http_version_not_supported, "505 HTTP Version Not Supported\n", "", false},
      {http::status::ok, "", "", false},
      {http::status::ok, "x", "Fine", true},
  };
  for (const auto& a : answers) {
    for (unsigned version : {10U, 11U}) {
      for (AfterAnswer after : {AfterAnswer::kKeepOpen, AfterAnswer::kClose}) {
        for (AnswerBody body : {AnswerBody::kSent, AnswerBody::kLeftOut}) {
          Answer answer(a.status, version);
          answer.body() = a.body;
          if (!a.reason.empty()) answer.reason(a.reason);
          if (a.nosniff) answer.set("X-Content-Type-Options", "nosniff");
          std::string wire =
              finish_answer(answer, {.version = version, .after = after, .body = body});
          std::string context = std::to_string(answer.result_int()) + " HTTP/" +
                                std::to_string(version) + " " + a.body + " " +
                                (after == AfterAnswer::kClose ? "close" : "keep-open") + " " +
                                (body == AnswerBody::kLeftOut ? "left out" : "sent");
          EXPECT_EQ(wire, serialized(answer)) << context;
          // A left-out body is told by its length alone.
          EXPECT_EQ(answer[http::field::content_length], std::to_string(a.body.size())) << context;
          EXPECT_EQ(wire.ends_with("\r\n\r\n" + a.body),
                    body == AnswerBody::kSent || a.body.empty())
              << context;
          EXPECT_EQ(answer.keep_alive(), after == AfterAnswer::kKeepOpen) << context;
        }
      }
    }
  }
}

}  // namespace

// Each error status says itself in its body: a monitor that shows only the
// body must not read a failed worker's 500 as a refused request.
TEST(ErrorBody, NamesItsOwnStatus) {
  struct Case {
    http::status status;
    std::string_view body;
  } cases[] = {
      {http::status::bad_request, "400 Bad Request\n"},
      {http::status::payload_too_large, "413 Request Entity Too Large\n"},
      {http::status::request_header_fields_too_large, "431 Request Header Fields Too Large\n"},
      {http::status::internal_server_error, "500 Internal Server Error\n"},
      {http::status::http_version_not_supported, "505 HTTP Version Not Supported\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_body(c.status), c.body) << static_cast<unsigned>(c.status);
  }
}
