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
constexpr std::uint8_t kSignatureField = 8;
// Variants in the header fields may nest as deep as the message is long;
// nesting far deeper than libdbus takes is refused, which bounds the
// recursion of the walk through them.
constexpr int kMaxNesting = 256;

// Reads the fields of a marshalled D-Bus message. libdbus walks a message
// through a general type reader that costs many times more a unit than
// this walk, more than the daemon's whole answer around it (bench/README.md
// has callgrind's counts of both), so the wire form is read straight.
// Every read is checked against the end of the message, and a read that
// would pass it fails; so do padding that is not zero and a string without
// its NUL, which show a length that lies.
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

  bool skip(std::size_t length) {
    if (size_ - at_ < length) return false;
    at_ += length;
    return true;
  }

  bool byte(std::uint8_t& value) {
    if (at_ >= size_) return false;
    value = static_cast<std::uint8_t>(data_[at_++]);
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

  // A signature: a one-byte length, its bytes and a NUL.
  bool signature(std::string_view& text) {
    std::uint8_t length = 0;
    if (!byte(length) || size_ - at_ <= length || data_[at_ + length] != '\0') return false;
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

bool is_basic_type(char code) {
  return std::string_view("ybnqiuxtdhsog").find(code) != std::string_view::npos;
}

// The length of the one complete type that starts signature; 0 when there is
// none there.
std::size_t complete_type_length(std::string_view signature, int depth) {
  if (signature.empty() || depth > kMaxNesting) return 0;
  char code = signature[0];
  if (is_basic_type(code) || code == 'v') return 1;
  if (code == 'a') {
    if (signature.size() > 1 && signature[1] == '{') {
      // A dict entry: a basic key, one complete value, and the brace.
      if (signature.size() < 3 || !is_basic_type(signature[2])) return 0;
      std::size_t value = complete_type_length(signature.substr(3), depth + 1);
      if (value == 0 || signature.size() <= 3 + value || signature[3 + value] != '}') return 0;
      return 4 + value;
    }
    std::size_t element = complete_type_length(signature.substr(1), depth + 1);
    return element == 0 ? 0 : 1 + element;
  }
  if (code == '(') {
    std::size_t at = 1;
    while (at < signature.size() && signature[at] != ')') {
      std::size_t member = complete_type_length(signature.substr(at), depth + 1);
      if (member == 0) return 0;
      at += member;
    }
    // A struct holds at least one member.
    if (at >= signature.size() || at == 1) return 0;
    return at + 1;
  }
  return 0;
}

std::size_t alignment_of(char code) {
  switch (code) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;
  }
}

// Steps over one value of type, which is one complete type. The values of
// arrays are stepped over by their length and not looked into.
bool skip_value(WireReader& reader, std::string_view type, int depth) {
  if (depth > kMaxNesting) return false;
  std::string_view text;
  std::uint8_t byte_value = 0;
  std::uint32_t length = 0;
  switch (type[0]) {
    case 'y':
      return reader.byte(byte_value);
    case 's':
    case 'o':
      return reader.string(text);
    case 'g':
      return reader.signature(text);
    case 'v':
      return reader.signature(text) && !text.empty() &&
             complete_type_length(text, depth + 1) == text.size() &&
             skip_value(reader, text, depth + 1);
    case 'a':
      return reader.uint32(length) && reader.align(alignment_of(type[1])) && reader.skip(length);
    case '(': {
      if (!reader.align(8)) return false;
      std::string_view members = type.substr(1, type.size() - 2);
      while (!members.empty()) {
        std::size_t member = complete_type_length(members, depth + 1);
        if (member == 0 || !skip_value(reader, members.substr(0, member), depth + 1)) return false;
        members.remove_prefix(member);
      }
      return true;
    }
    default: {
      std::size_t size = alignment_of(type[0]);
      return reader.align(size) && reader.skip(size);
    }
  }
}

// The body's signature as the header fields give it: an array of (field
// code, variant) structs that starts at kHeaderFieldsAt and is
// fields_length long. Nothing when the array cannot be walked or names the
// signature twice; a message without that field has an empty body.
std::optional<std::string_view> body_signature(std::string_view message, std::size_t fields_length,
                                               bool swap) {
  const std::size_t fields_end = kHeaderFieldsAt + fields_length;
  WireReader fields(message, kHeaderFieldsAt, swap);
  std::optional<std::string_view> signature;
  while (fields.at() < fields_end) {
    std::uint8_t code = 0;
    std::string_view type;
    if (!fields.align(8) || !fields.byte(code) || !fields.signature(type) || type.empty() ||
        complete_type_length(type, 1) != type.size()) {
      return std::nullopt;
    }
    if (code == kSignatureField) {
      std::string_view value;
      if (type != "g" || signature || !fields.signature(value)) return std::nullopt;
      signature = value;
    } else if (!skip_value(fields, type, 1)) {
      return std::nullopt;
    }
  }
  if (fields.at() != fields_end) return std::nullopt;
  return signature.value_or(std::string_view());
}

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
  WireReader fields_header(message, kHeaderFieldsLengthAt, swap);
  std::uint32_t fields_length = 0;
  if (!fields_header.uint32(fields_length)) return std::nullopt;
  // The padding after the header fields must be there; a body that is not
  // exactly as long as the header says means the lengths lie.
  std::size_t body_at = ((kHeaderFieldsAt + fields_length) + 7) & ~std::size_t{7};
  if (body_at > message.size() || message.size() - body_at != body_length) return std::nullopt;
  // The layout walked below is that of this signature alone; the body of
  // any other has different bytes at the same places.
  if (body_signature(message, fields_length, swap) != std::string_view(kListUnitsSignature)) {
    return std::nullopt;
  }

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
