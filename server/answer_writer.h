#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

// How an answer goes onto the wire: the fields every answer carries and its
// bytes, apart from the sockets.

// An answer as it is made: its header and its whole body.
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Whether the connection stays open for another request after an answer.
enum class AfterAnswer { kKeepOpen, kClose };
// Whether an answer carries its body, or only tells its length, as the
// answer to HEAD does.
enum class AnswerBody { kSent, kLeftOut };

// The form a request asks its answer in.
struct AnswerForm {
  // 10 for an HTTP/1.0 request, 11 for any other.
  unsigned version = 11;
  AfterAnswer after = AfterAnswer::kClose;
  AnswerBody body = AnswerBody::kSent;
};

// The form request asks for: its version, its keep-alive rule, HEAD or not.
// An HTTP/1.0 request with a Transfer-Encoding is answered and closed
// whatever it asks: HTTP/1.0 has no transfer codings, so its framing cannot
// be trusted, and what follows it is not read as a request (RFC 9112 section
// 6.1).
template <class Body>
AnswerForm answer_form(const boost::beast::http::request<Body>& request) {
  using boost::beast::http::field;
  using boost::beast::http::verb;
  bool framing_trusted = request.version() >= 11 || request.count(field::transfer_encoding) == 0;
  return {
      .version = request.version() == 10 ? 10U : 11U,
      .after =
          request.keep_alive() && framing_trusted ? AfterAnswer::kKeepOpen : AfterAnswer::kClose,
      .body = request.method() == verb::head ? AnswerBody::kLeftOut : AnswerBody::kSent,
  };
}

// Finishes answer in form and returns its bytes: sets, in this order,
// Content-Type, Content-Length (of the body as it is) and the connection
// field, empties the body when form leaves it out, then serializes the
// message in one piece so that it goes out in one write.
std::string finish_answer(Answer& answer, const AnswerForm& form);

// The body of an error answer, e.g. "400 Bad Request\n".
std::string_view error_body(boost::beast::http::status status);

// The bytes of an answer with header and body, exactly as Beast's serializer
// writes a message whose body has a known length: "HTTP/X.Y NNN reason\r\n"
// (the reason set on the header, or the status's own), each field as
// "Name: value\r\n" in the header's order, "\r\n", then the body.
std::string answer_bytes(const boost::beast::http::response_header<>& header,
                         std::string_view body);
