#include "server/http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>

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

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986's unreserved characters and sub-delims.
// A table, since every request's Host value is checked a character at a
// time.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_host_char(char c) {
  return kHostChars[static_cast<unsigned char>(c)];
}

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool is_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !is_hex_digit(name[i + 1]) || !is_hex_digit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!is_host_char(name[i])) {
      return false;
    }
  }
  return true;
}

// What the brackets of an IP-literal hold: an IPv6 address, or
// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool is_ip_literal(std::string_view literal) {
  if (literal.starts_with('v') || literal.starts_with('V')) {
    auto dot = literal.find('.', 1);
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
    return std::all_of(literal.begin() + 1, literal.begin() + static_cast<std::ptrdiff_t>(dot),
                       is_hex_digit) &&
           std::all_of(literal.begin() + static_cast<std::ptrdiff_t>(dot) + 1, literal.end(),
                       [](char c) { return c == ':' || is_host_char(c); });
  }
  // inet_pton takes exactly RFC 3986's IPv6address forms, and no zone.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (literal.size() >= text.size()) return false;
  std::copy(literal.begin(), literal.end(), text.begin());
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.data(), &address) == 1;
}

}  // namespace

bool host_value_is_valid(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1))) {
      return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // A reg-name holds no colon, so the first one starts the port.
    auto colon = value.find(':');
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
    if (!is_reg_name(value.substr(0, colon))) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool host_is_valid(const http::request_header<>& request) {
  // The parser names every field it knows, whatever its case, so counting
  // by name over the few fields of a request is cheaper than the case-blind
  // search of the field index, on every request.
  int hosts = 0;
  for (const auto& field : request) {
    if (field.name() != http::field::host) continue;
    if (++hosts > 1 || !host_value_is_valid(field.value())) return false;
  }
  return hosts == 1 || (hosts == 0 && request.version() < 11);
}

namespace {

// Rewrites a later minor version of HTTP/1 in line to 1; kVersionNotSupported
// for a line of another major version.
boost::beast::error_code read_version(std::span<char> line) {
  // request-line = method SP request-target SP HTTP-version, and
  // HTTP-version = "HTTP/" DIGIT "." DIGIT; a line that ends otherwise is
  // the parser's to refuse.
  static constexpr std::string_view kVersionStart = " HTTP/";
  std::string_view text(line.data(), line.size());
  if (text.size() < kVersionStart.size() + 3) return {};
  std::size_t version_at = text.size() - 3;
  if (text.substr(version_at - kVersionStart.size(), kVersionStart.size()) != kVersionStart ||
      text[version_at + 1] != '.') {
    return {};
  }
  char major = text[version_at];
  char minor = text[version_at + 2];
  if (major < '0' || major > '9' || minor < '0' || minor > '9') return {};
  if (major != '1') return make_error_code(RequestError::kVersionNotSupported);
  if (minor > '1') line[version_at + 2] = '1';
  return {};
}

}  // namespace

RequestStart RequestStartReader::read(std::span<char> bytes) {
  static constexpr std::string_view kLineEnd = "\r\n";
  RequestStart start;
  std::string_view text(bytes.data(), bytes.size());
  if (!line_begun_) {
    while (text.substr(start.empty_lines).starts_with(kLineEnd)) {
      start.empty_lines += kLineEnd.size();
    }
    text.remove_prefix(start.empty_lines);
    bytes = bytes.subspan(start.empty_lines);
    // A lone CR may yet be an empty line.
    if (text.empty() || text == "\r") return start;
    line_begun_ = true;
  }
  for (;;) {
    std::size_t line_end = text.find_first_of(kLineEnd, checked_);
    if (line_end == std::string_view::npos) {
      checked_ = text.size();
      return start;
    }
    if (line_end + 1 == text.size() && text[line_end] == '\r') {
      // Its LF may yet come.
      checked_ = line_end;
      return start;
    }
    if (text[line_end] != '\r' || text[line_end + 1] != '\n') {
      start.fault = make_error_code(RequestError::kBadLineEnd);
      return start;
    }
    bool empty = line_end == line_start_;
    checked_ = line_start_ = line_end + kLineEnd.size();
    if (!line_read_) {
      line_read_ = true;
      start.fault = read_version(bytes.subspan(0, line_end));
      if (start.fault) return start;
    } else if (empty) {
      // The empty line that ends the header.
      start.header_whole = true;
      return start;
    }
  }
}

namespace {

class RequestErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tessaryn.request"; }
  std::string message(int value) const override {
    switch (static_cast<RequestError>(value)) {
      case RequestError::kVersionNotSupported:
        return "HTTP version not supported";
      case RequestError::kBadLineEnd:
        return "line not ended by CRLF";
      case RequestError::kUntrustedFraming:
        return "transfer coding in an HTTP/1.0 request";
    }
    return "bad request";
  }
};

}  // namespace

boost::beast::error_code make_error_code(RequestError error) {
  static const RequestErrorCategory kCategory;
  return {static_cast<int>(error), kCategory};
}

bool transfer_coding_is_valid(const RequestParser& parser) {
  return parser.chunked() || parser.get().count(http::field::transfer_encoding) == 0;
}

boost::beast::error_code framing_fault(const http::request_header<>& request) {
  if (request.version() < 11 && request.count(http::field::transfer_encoding) != 0) {
    return make_error_code(RequestError::kUntrustedFraming);
  }
  return {};
}

boost::beast::error_code request_fault(const RequestParser& parser) {
  if (!host_is_valid(parser.get())) return http::error::bad_field;
  if (auto ec = framing_fault(parser.get())) return ec;
  if (!transfer_coding_is_valid(parser)) return http::error::bad_transfer_encoding;
  return {};
}

std::optional<http::status> status_for_read_error(const boost::beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == make_error_code(RequestError::kVersionNotSupported)) {
    return http::status::http_version_not_supported;
  }
  if (ec.category() == make_error_code(RequestError::kBadLineEnd).category()) {
    return http::status::bad_request;
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}
