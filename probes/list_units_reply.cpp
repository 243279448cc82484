#include "probes/list_units_reply.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The fixed part of a message header: byte order, message type, flags,
// protocol version, body length, serial, and the length of the header field
// array, whose elements start 8-aligned. The body follows 8-aligned.
constexpr char kLittleEndian = 'l';
constexpr char kBigEndian = 'B';
constexpr char kMethodReturn = 2;
constexpr char kProtocolVersion = 1;
constexpr std::size_t kTypeAt = 1;
constexpr std::size_t kVersionAt = 3;
constexpr std::size_t kBodyLengthAt = 4;
constexpr std::size_t kHeaderFieldsLengthAt = 12;
constexpr std::size_t kHeaderFieldsAt = 16;

// Reads the fields of a marshalled D-Bus message. libdbus walks a message
// through a general type reader that costs thousands of instructions a
// unit, more than the daemon's whole answer around it, so the wire form is
// read straight. Every read is checked against the end of the message, and
// a read that would pass it fails; so do padding that is not zero and a
// string without its NUL, which show a length that lies.
class WireReader {
 public:
  WireReader(std::string_view message, std::size_t at, bool swap)
      : data_(message.data()), size_(message.size()), at_(at), swap_(swap) {}

  std::size_t at() const { return at_; }

  // Offsets are aligned from the start of the message.
  bool align(std::size_t boundary) {
    std::size_t aligned = (at_ + boundary - 1) & ~(boundary - 1);
    if (aligned > size_) return false;
    for (; at_ < aligned; ++at_) {
      if (data_[at_] != '\0') return false;
    }
    return true;
  }

  bool uint32(std::uint32_t& value) {
    if (!align(4) || size_ - at_ < 4) return false;
    std::memcpy(&value, data_ + at_, 4);
    if (swap_) value = __builtin_bswap32(value);
    at_ += 4;
    return true;
  }

  // A string or an object path: its length, its bytes and a NUL.
  bool string(std::string_view& text) {
    std::uint32_t length = 0;
    if (!uint32(length) || size_ - at_ <= length || data_[at_ + length] != '\0') return false;
    text = std::string_view(data_ + at_, length);
    at_ += std::size_t{length} + 1;
    return true;
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t at_;
  bool swap_;
};

}  // namespace

void append_unit_line(std::string& report, WatchListLookup watched, std::string_view unit_name,
                      std::string_view active_state) {
  if (active_state == "active" || !watched(unit_name)) return;
  report += "Service ";
  report += unit_name;
  report += " is not running\n";
}

std::optional<std::string> unit_lines(std::string_view message, WatchListLookup watched) {
  if (message.size() < kHeaderFieldsAt) return std::nullopt;
  if (message[0] != kLittleEndian && message[0] != kBigEndian) return std::nullopt;
  if (message[kTypeAt] != kMethodReturn || message[kVersionAt] != kProtocolVersion)
    return std::nullopt;
  constexpr bool kHostIsBigEndian = std::endian::native == std::endian::big;
  const bool swap = (message[0] == kBigEndian) != kHostIsBigEndian;

  WireReader header(message, kBodyLengthAt, swap);
  std::uint32_t body_length = 0;
  if (!header.uint32(body_length)) return std::nullopt;
  WireReader fields(message, kHeaderFieldsLengthAt, swap);
  std::uint32_t fields_length = 0;
  if (!fields.uint32(fields_length)) return std::nullopt;
  // The header fields are not read, but the padding after them must be
  // there; a body that is not exactly as long as the header says means
  // the lengths lie.
  std::size_t body_at = ((kHeaderFieldsAt + fields_length) + 7) & ~std::size_t{7};
  if (body_at > message.size() || message.size() - body_at != body_length) return std::nullopt;

  WireReader body(message, body_at, swap);
  std::uint32_t units_length = 0;
  // Struct elements are 8-aligned; the padding before the first one is not
  // part of the array's length, and comes even when the array is empty. The
  // array is the whole body, so it must end where the message ends, and
  // every read below stays inside it.
  if (!body.uint32(units_length) || !body.align(8) || message.size() - body.at() != units_length) {
    return std::nullopt;
  }

  std::string report;
  while (body.at() < message.size()) {
    std::string_view unit_name;
    std::string_view active_state;
    std::string_view skipped;
    std::uint32_t job_id = 0;
    // (name, description, load state, active state, sub state, followed
    // unit, object path, job id, job type, job path)
    if (!body.align(8) || !body.string(unit_name) || !body.string(skipped) ||
        !body.string(skipped) || !body.string(active_state) || !body.string(skipped) ||
        !body.string(skipped) || !body.string(skipped) || !body.uint32(job_id) ||
        !body.string(skipped) || !body.string(skipped)) {
      return std::nullopt;
    }
    // A D-Bus string holds no NUL. One inside a field that is used shows a
    // length that lies into the padding after it; in the skipped fields such
    // a lie changes nothing that is read, so they are not searched.
    if (unit_name.find('\0') != std::string_view::npos ||
        active_state.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    append_unit_line(report, watched, unit_name, active_state);
  }
  return report;
}
