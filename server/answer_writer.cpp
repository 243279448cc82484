/*
 * Finishes answers and turns them into wire bytes. finish_answer sets the common fields and clears
 * a HEAD body only after its length is fixed, then hands the header and body to answer_bytes.
 * answer_bytes sizes the string once and writes the status line, the fields and the body.
 * error_body gives the text for each refusal status.
 */
#include "server/answer_writer.h"

namespace http = boost::beast::http;

std::string finish_answer(Answer& answer, const AnswerForm& form) {
  answer.set(http::field::content_type, kPlainText);
  answer.content_length(answer.body().size());
  answer.keep_alive(form.after == AfterAnswer::kKeepOpen);
  // A HEAD answer tells the length of the body it leaves out.
  if (form.body == AnswerBody::kLeftOut) answer.body().clear();
  return answer_bytes(answer.base(), answer.body());
}

std::string_view error_body(http::status status) {
  switch (status) {
    case http::status::request_header_fields_too_large:
      return "431 Request Header Fields Too Large\n";
    case http::status::payload_too_large:
      return "413 Request Entity Too Large\n";
    case http::status::http_version_not_supported:
      return "505 HTTP Version Not Supported\n";
    default:
      return "400 Bad Request\n";
  }
}

std::string answer_bytes(const http::response_header<>& header, std::string_view body) {
  std::string_view reason = header.reason();
  // The 13 is the length of "HTTP/X.Y NNN ", and the two 2s are the status line's CRLF and the
  // blank line's CRLF.
  std::size_t size = 13 + reason.size() + 2 + 2 + body.size();
  for (const auto& field : header) {
    size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  std::string wire;
  wire.reserve(size);
  unsigned version = header.version();
  unsigned code = header.result_int();
  char start[] = "HTTP/X.Y NNN ";
  // One digit each for the major and minor version, so 11 gives "1.1" and 10 gives "1.0".
  start[5] = static_cast<char>('0' + version / 10);
  start[7] = static_cast<char>('0' + version % 10);
  // Status 404 is written as its digits 4, 0, 4.
  start[9] = static_cast<char>('0' + code / 100);
  start[10] = static_cast<char>('0' + code / 10 % 10);
  start[11] = static_cast<char>('0' + code % 10);
  wire.append(start, sizeof start - 1);
  wire += reason;
  wire += "\r\n";
  for (const auto& field : header) {
    wire += field.name_string();
    wire += ": ";
    wire += field.value();
    wire += "\r\n";
  }
  wire += "\r\n";
  wire += body;
  return wire;
}
