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

// The faults of a request that Beast's parser has no error for, or that
// Beast's releases judge differently.
enum class RequestError {
  // A request line of HTTP/2, HTTP/3 or any major version but 1.
  kVersionNotSupported = 1,
  // A line of a request's header, or an empty line before it, that does
  // not end in CRLF: a bare LF, or a CR not followed by LF.
  kBadLineEnd,
  // An HTTP/1.0 request with a Transfer-Encoding.
  kUntrustedFraming,
};
boost::beast::error_code make_error_code(RequestError error);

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

// An HTTP/1.0 request with a Transfer-Encoding is refused: HTTP/1.0 has no
// transfer codings, so its framing cannot be trusted (RFC 9112 section 6.1),
// and reading its body as chunked would take whatever follows it on the
// word of a coding the version does not know. Some releases of Beast's
// parser refuse it themselves and some read the body, so the server says it
// itself, the same whatever Beast is underneath. kUntrustedFraming for such
// a request, no error otherwise.
boost::beast::error_code framing_fault(const boost::beast::http::request_header<>& request);

// What the start of a request's bytes tells before its parser sees them.
struct RequestStart {
  // The bytes of the empty lines before the request line that this read
  // found, which a server ignores (RFC 9112 section 2.2), a client's stray
  // line end after a body among them. The caller drops them.
  std::size_t empty_lines = 0;
  // Whether the header after them is whole, every line of it ended.
  bool header_whole = false;
  // What refuses the request before its parser sees it:
  // kVersionNotSupported for a whole request line that names an HTTP major
  // version other than 1, kBadLineEnd for a line that ends in anything but
  // CRLF.
  boost::beast::error_code fault;
};

// Reads the header of a request as its bytes arrive, each byte once, and
// serves a later minor version of HTTP/1 as HTTP/1.1, the highest this
// server speaks (RFC 9110 section 2.5): a whole request line that ends in
// "HTTP/1.N" with N above 1 has it rewritten in place to "HTTP/1.1", since
// Beast's parser refuses any version but 1.0 and 1.1. Anything else is left
// to the parser, which takes the header once it is whole, as it would only
// look at it then.
//
// A line ends in CRLF only. RFC 9112 section 2.2 lets a recipient take a
// bare LF as a line end; this server does not, anywhere: a bare LF, or a CR
// followed by anything but LF, in the request line, a header field or an
// empty line before the request line, refuses the request with 400 as soon
// as it arrives. Beast's parser would hold such a header until its limit,
// since it looks for the CRLF CRLF that ends a header before it reads any
// line, and the client would wait without an answer.
class RequestStartReader {
 public:
  // Reads bytes, the request's bytes buffered so far: those of the last
  // read less the empty lines it told of, and any that came since.
  RequestStart read(std::span<char> bytes);

 private:
  // Whether the request line has begun: no empty line may come after.
  bool line_begun_ = false;
  // Whether the request line is whole and its version read.
  bool line_read_ = false;
  // Where the line being read starts, and how far it is checked, from the
  // request line's start.
  std::size_t line_start_ = 0;
  std::size_t checked_ = 0;
};

// The error a request whose header was read without one is refused with,
// by the rules above, before any of its body is read: bad_field for the Host
// rule, kUntrustedFraming for the framing rule, bad_transfer_encoding for the
// coding rule; no error when it is to be answered.
boost::beast::error_code request_fault(const RequestParser& parser);

// The status a failed read is answered with before the connection closes:
// 431 for headers over the limit, 413 for a body over it, 505 for a major
// version other than 1, 400 for any other malformed request (the bound on
// the connection's read buffer, a line end but CRLF and an HTTP/1.0
// Transfer-Encoding among them); nothing when the client simply went away.
std::optional<boost::beast::http::status> status_for_read_error(const boost::beast::error_code& ec);
