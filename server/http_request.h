#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <optional>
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

// False for an HTTP/1.1 request without exactly one Host field, which
// RFC 9112 answers with 400.
bool host_is_valid(const boost::beast::http::request_header<>& request);

// False when a request's Transfer-Encoding does not end in chunked: its body
// length cannot be known, and reading it as empty would serve the body as
// the next request (RFC 9112 section 6.3 answers it with 400 and a close).
bool transfer_coding_is_valid(const RequestParser& parser);

// The error a whole request that was read without one is refused with, by
// the rules above: bad_field for the Host rule, bad_transfer_encoding for the
// coding rule; no error when it is to be answered.
boost::beast::error_code request_fault(const RequestParser& parser);

// The status a failed read is answered with before the connection closes:
// 431 for headers over the limit, 413 for a body over it, 400 for any other
// malformed request; nothing when the client simply went away.
std::optional<boost::beast::http::status> status_for_read_error(const boost::beast::error_code& ec);
