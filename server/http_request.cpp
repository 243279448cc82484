#include "server/http_request.h"

namespace http = boost::beast::http;

void limit_request(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

std::string_view target_path(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      target.remove_prefix(scheme_end + 3);
      auto path_start = target.find_first_of("/?");
      target =
          path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
    }
  }
  return target.substr(0, target.find('?'));
}

Route route_for(std::string_view target) {
  return target_path(target) == "/health" ? Route::kHealth : Route::kNotFound;
}

bool host_is_valid(const http::request_header<>& request) {
  if (request.version() < 11) return true;
  // The parser names every field it knows, whatever its case, so counting
  // by name over the few fields of a request is cheaper than the case-blind
  // search of the field index, on every request.
  int hosts = 0;
  for (const auto& field : request) hosts += field.name() == http::field::host ? 1 : 0;
  return hosts == 1;
}

bool transfer_coding_is_valid(const RequestParser& parser) {
  return parser.chunked() || parser.get().count(http::field::transfer_encoding) == 0;
}

boost::beast::error_code request_fault(const RequestParser& parser) {
  if (!host_is_valid(parser.get())) return http::error::bad_field;
  if (!transfer_coding_is_valid(parser)) return http::error::bad_transfer_encoding;
  return {};
}

std::optional<http::status> status_for_read_error(const boost::beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}
