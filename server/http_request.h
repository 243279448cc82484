#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// How the server reads a request and decides where it goes, apart from the
// sockets so that the same rules can be fed bytes directly.

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies are read and thrown away, so the limit only bounds the work a client
// can ask for.
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// A request body that is read and dropped: the route never looks at it, but
// the connection must step over it to reach the next request.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = boost::beast::http::request_parser<DiscardBody>;

// Sets the header and body limits on a parser for one request.
void limit_request(RequestParser& parser);

enum class Route { kHealth, kNotFound };

// "/health" exactly, in origin form ("/health?x") or absolute form
// ("http://host/health?x"), the query ignored; anything else is not found.
Route route_for(std::string_view target);

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// Whether value is a Host field value as RFC 9112 section 3.2 has it:
// uri-host [":" port], the host a reg-name (which every IPv4 address is) or
// an IP literal in brackets, the port digits. Both may be empty, as RFC 3986
// allows: an empty Host is what a client sends for a target without an
// authority.
bool host_value_is_valid(std::string_view value);

// False for a request with more than one Host field or one whose value is
// not valid, and for an HTTP/1.1 request without one, which RFC 9112
// answers with 400.
bool host_is_valid(const boost::beast::http::request_header<>& request);

// False when a request's Transfer-Encoding does not end in chunked: its body
// length cannot be known, and reading it as empty would serve the body as
// the next request (RFC 9112 section 6.3 answers it with 400 and a close).
bool transfer_coding_is_valid(const RequestParser& parser);

// The start of a request's bytes, as read before its parser sees them.
struct RequestStart {
  // The bytes of the empty lines before the request line, which a server
  // ignores (RFC 9112 section 2.2), a client's stray line end after a body
  // among them.
  std::size_t empty_lines = 0;
  // Whether the request line after them is whole.
  bool line_whole = false;
  // Whether that whole line names an HTTP major version other than 1.
  bool other_major = false;
};

// Reads the start of bytes, the first bytes of a request, and serves a later
// minor version of HTTP/1 as HTTP/1.1, the highest this server speaks (RFC
// 9110 section 2.5): a whole request line that ends in "HTTP/1.N" with N
// above 1 has it rewritten in place to "HTTP/1.1", since Beast's parser
// refuses any version but 1.0 and 1.1. Anything else is left to the parser.
RequestStart read_request_start(std::span<char> bytes);

// The faults of a request that Beast's parser has no error for.
enum class RequestError {
  // A request line of HTTP/2, HTTP/3 or any major version but 1.
  kVersionNotSupported = 1,
};
boost::beast::error_code make_error_code(RequestError error);

// The error a whole request that was read without one is refused with, by
// the rules above: bad_field for the Host rule, bad_transfer_encoding for the
// coding rule; no error when it is to be answered.
boost::beast::error_code request_fault(const RequestParser& parser);

// The status a failed read is answered with before the connection closes:
// 431 for headers over the limit, 413 for a body over it, 505 for a major
// version other than 1, 400 for any other malformed request (the bound on the
// connection's read buffer among them); nothing when the client simply went
// away.
std::optional<boost::beast::http::status> status_for_read_error(const boost::beast::error_code& ec);
