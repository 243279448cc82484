/*
 * Checks that unit_lines reads the raw bytes of a ListUnits method return, reports on watched
 * units and refuses anything malformed. Fixtures are made two ways. libdbus builds and marshals
 * real replies. HandWriter writes them byte by byte in either byte order, with extra header fields
 * or with struct padding left out. libdbus_accepts confirms that each well-formed hand-built
 * fixture is a message libdbus itself takes, so the reader is judged against real wire layouts.
 * expected_lines builds the wanted report by calling append_unit_line for each entry in order, so
 * the reader must keep the entries' order.
 */
#include "probes/list_units_reply.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probes/checkServices.h"
#include "probes/dbus_owners.h"

namespace {

// One row of the reply, with fields in the order the entry signature lists them; only unit_name
// and active_state need setting, and the rest default to a plausible loaded, running unit with no
// job.
struct Entry {
  std::string unit_name;
  std::string active_state;
  std::string description = "A unit";
  std::string load_state = "loaded";
  std::string sub_state = "running";
  std::string followed = "";
  std::string unit_path = "/org/freedesktop/systemd1/unit/u";
  std::uint32_t job_id = 0;
  std::string job_type = "";
  std::string job_path = "/";
};

// Gives an empty string when libdbus cannot marshal. The returned string copies raw before owned
// is destroyed at scope exit, so the bytes are read while the buffer is still held.
std::string marshal(DBusMessage* message) {
  char* raw = nullptr;
  int length = 0;
  if (!dbus_message_marshal(message, &raw, &length)) return {};
  DBusBytes owned(raw);
  return {raw, static_cast<std::size_t>(length)};
}

// A ListUnits reply as libdbus marshals it. The sender's length moves the
// end of the header fields, and so the padding before the body.
BusMessage libdbus_reply(const std::vector<Entry>& entries, const char* sender = ":1.7") {
  // Serial 11 and reply serial 3 are the same values hand_built_reply writes, so both kinds of
  // fixture carry the same header values.
  BusMessage reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  dbus_message_set_reply_serial(reply.get(), 3);
  dbus_message_set_serial(reply.get(), 11);
  dbus_message_set_sender(reply.get(), sender);
  DBusMessageIter args;
  DBusMessageIter array;
  dbus_message_iter_init_append(reply.get(), &args);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, kListUnitsEntrySignature, &array);
  for (const Entry& e : entries) {
    DBusMessageIter entry;
    // A struct container takes no signature of its own; its members' types come from the array's
    // element signature opened above.
    dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
    // append_basic for string and object-path types takes the address of a const char* pointer,
    // not the characters; value lives for the whole call.
    auto add = [&](int type, const std::string& text) {
      const char* value = text.c_str();
      dbus_message_iter_append_basic(&entry, type, static_cast<const void*>(&value));
    };
    add(DBUS_TYPE_STRING, e.unit_name);
    add(DBUS_TYPE_STRING, e.description);
    add(DBUS_TYPE_STRING, e.load_state);
    add(DBUS_TYPE_STRING, e.active_state);
    add(DBUS_TYPE_STRING, e.sub_state);
    add(DBUS_TYPE_STRING, e.followed);
    add(DBUS_TYPE_OBJECT_PATH, e.unit_path);
    // Copied into a dbus_uint32_t because append_basic reads exactly the width of the declared
    // type.
    dbus_uint32_t job_id = e.job_id;
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &job_id);
    add(DBUS_TYPE_STRING, e.job_type);
    add(DBUS_TYPE_OBJECT_PATH, e.job_path);
    dbus_message_iter_close_container(&array, &entry);
  }
  dbus_message_iter_close_container(&args, &array);
  return reply;
}

std::string marshalled_reply(const std::vector<Entry>& entries, const char* sender = ":1.7") {
  // The temporary BusMessage lives to the end of the full expression, so get() stays valid while
  // marshal runs.
  return marshal(libdbus_reply(entries, sender).get());
}

// Writes a message by hand in either byte order, for the big-endian form
// that libdbus on this host never writes, and for layouts that no correct
// writer makes.
class HandWriter {
 public:
  // big_endian_ fixes the order of every uint32 this writer puts down, including those backfilled
  // later through put_uint32.
  explicit HandWriter(bool big_endian) : big_endian_(big_endian) {}

  void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  // Alignment is counted from the message's first byte, because bytes_ holds the whole message
  // from its header on.
  void pad(std::size_t boundary) {
    while (bytes_.size() % boundary != 0) byte(0);
  }
  // Aligns to 4 first, as every D-Bus uint32 must be, then reserves the four bytes and fills them
  // in order.
  void uint32(std::uint32_t value) {
    pad(4);
    bytes_.append(4, '\0');
    put_uint32(bytes_.size() - 4, value);
  }
  // Overwrites four bytes already written, so lengths can be filled in once known. For example,
  // 0x2C at little-endian gives 2C 00 00 00, and at big-endian 00 00 00 2C.
  void put_uint32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      int shift = big_endian_ ? 24 - 8 * i : 8 * i;
      bytes_[at + i] = static_cast<char>((value >> shift) & 0xff);
    }
  }
  // A D-Bus string is a uint32 byte count, the bytes, then a NUL that the count leaves out; "one"
  // takes 4 + 3 + 1 = 8 bytes.
  void string(const std::string& text) {
    uint32(static_cast<std::uint32_t>(text.size()));
    bytes_ += text;
    byte(0);
  }
  // A signature has a one-byte length and no alignment, unlike a string, and also ends in a NUL
  // that the length leaves out.
  void signature(const std::string& text) {
    byte(static_cast<std::uint8_t>(text.size()));
    bytes_ += text;
    byte(0);
  }
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  bool big_endian_;
  std::string bytes_;
};

enum class Order { kLittle, kBig };
// kLeftOut skips the 8-alignment before the array's first struct and between structs.
enum class StructPadding { kWritten, kLeftOut };

// Writes header fields after the reply serial, each 8-aligned.
using FieldWriter = std::function<void(HandWriter&)>;

// A header field is its code, a variant signature saying its value type ("g" for a signature),
// then the value itself.
void signature_field(HandWriter& w, const std::string& signature) {
  w.pad(8);
  w.byte(DBUS_HEADER_FIELD_SIGNATURE);
  w.signature("g");
  w.signature(signature);
}

void units_signature_field(HandWriter& w) {
  signature_field(w, kListUnitsSignature);
}

// Writes the fixed header (byte-order mark, type, flags 0, version 1, body length at offset 4,
// serial at 8, field array length at 12), then the reply serial field, the caller's fields, and
// the ListUnits array body.
std::string hand_built_reply(const std::vector<Entry>& entries, Order order,
                             StructPadding padding = StructPadding::kWritten,
                             const FieldWriter& fields = units_signature_field) {
  HandWriter w(order == Order::kBig);
  w.byte(order == Order::kBig ? 'B' : 'l');
  w.byte(DBUS_MESSAGE_TYPE_METHOD_RETURN);
  w.byte(0);
  w.byte(1);
  w.uint32(0);  // body length, filled in below
  w.uint32(11);
  w.uint32(0);  // header field array length, filled in below
  w.pad(8);
  w.byte(DBUS_HEADER_FIELD_REPLY_SERIAL);
  w.signature("u");
  w.uint32(3);
  fields(w);
  // The field array starts at offset 16 and its length excludes the padding after the last field,
  // so it is taken before the pad below.
  w.put_uint32(12, static_cast<std::uint32_t>(w.size() - 16));
  w.pad(8);
  const std::size_t body_at = w.size();
  w.uint32(0);  // array length, filled in below
  // Structs are 8-aligned, so four zero bytes follow the array length word; the array length
  // counts from array_at, after that padding.
  if (padding == StructPadding::kWritten) w.pad(8);
  const std::size_t array_at = w.size();
  for (const Entry& e : entries) {
    if (padding == StructPadding::kWritten) w.pad(8);
    // Object paths are encoded exactly as strings, so unit_path goes through the same loop.
    for (const std::string* text : {&e.unit_name, &e.description, &e.load_state, &e.active_state,
                                    &e.sub_state, &e.followed, &e.unit_path}) {
      w.string(*text);
    }
    w.uint32(e.job_id);
    w.string(e.job_type);
    w.string(e.job_path);
  }
  w.put_uint32(body_at, static_cast<std::uint32_t>(w.size() - array_at));
  // The body length counts from body_at, so it is the array length plus the length word and its
  // padding: array length + 8 when padding is written.
  w.put_uint32(4, static_cast<std::uint32_t>(w.size() - body_at));
  return w.bytes();
}

// The message libdbus makes of bytes, demarshalled and validated whole;
// nothing when it refuses them.
BusMessage libdbus_message(const std::string& bytes) {
  ScopedError error;
  // The error is gathered in ScopedError and dropped. The caller sees only whether the BusMessage
  // holds a message.
  return BusMessage(
      dbus_message_demarshal(bytes.data(), static_cast<int>(bytes.size()), &error.error));
}

// libdbus's verdict on a message: demarshalled and validated whole, and
// then of the reply's shape.
bool libdbus_accepts(const std::string& bytes) {
  BusMessage message = libdbus_message(bytes);
  // Demarshalling validates any well-formed message, so the signature check is what ties
  // acceptance to the ListUnits reply shape.
  return message && dbus_message_has_signature(message.get(), kListUnitsSignature);
}

std::string expected_lines(const std::vector<Entry>& entries, WatchListLookup watched) {
  std::string report;
  for (const Entry& e : entries) append_unit_line(report, watched, e.unit_name, e.active_state);
  return report;
}

// With lookupSvcStorage only redis-server.service, being failed, yields a line; nginx.service is
// active. With lookupSvcMgmt neither yields one.
const std::vector<Entry> kTwoUnits = {
    {"redis-server.service", "failed"},
    {"nginx.service", "active"},
};

// Names of every length modulo 8, beside other fields of odd and empty
// lengths, put every field at every alignment.
std::vector<Entry> odd_length_entries() {
  std::vector<Entry> entries;
  const std::vector<std::string> names = {"nginx.service",
                                          "celeryd.service",
                                          "quimbrel.service",
                                          "grisholm.service",
                                          "kestrabel.service",
                                          "zentaloft.service",
                                          "heddimore.service",
                                          "norwhistle.service",
                                          "tavrenhold.service",
                                          "ulverstane.service",
                                          "yarrowdene.service",
                                          "redis-server.service",
                                          "a",
                                          ""};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Active states cycle by i % 3, so active, failed and reloading entries alternate through the
    // list.
    Entry e{names[i], i % 3 == 0 ? "active" : (i % 3 == 1 ? "failed" : "reloading")};
    // Descriptions have length i, from 0 to 13, so the following fields start at shifting offsets.
    e.description = std::string(i, 'd');
    e.load_state = i % 2 == 0 ? "loaded" : "not-found";
    // sub_state runs 7 down to 0 characters, then 7 down to 2, for i from 0 to 13.
    e.sub_state = std::string(7 - i % 8, 's');
    e.followed = i % 4 == 0 ? "" : "x.service";
    // Every byte of job_id equals i; i = 5 gives 0x05050505.
    e.job_id = static_cast<std::uint32_t>(i * 0x01010101);
    e.job_type = i % 2 == 0 ? "" : "start";
    // Even entries have no job (empty type, path "/"); odd ones name a job path that ends in i.
    e.job_path = i % 2 == 0 ? "/" : "/org/freedesktop/systemd1/job/" + std::to_string(i);
    entries.push_back(e);
  }
  return entries;
}

// count must be at least 1, since front() and back() are written; for 5000 the middle entry is
// index 2500.
std::vector<Entry> many_entries(std::size_t count) {
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries.push_back({"scale-" + std::to_string(i) + ".service", "active"});
  }
  // Watched units among them, first, in the middle and last.
  entries.front() = {"nginx.service", "failed"};
  entries[count / 2] = {"tavrenhold.service", "activating"};
  entries.back() = {"yarrowdene.service", "inactive"};
  return entries;
}

TEST(ListUnitsReply, ReadsWellFormedRepliesInEitherByteOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"empty list", {}},
      {"one entry", {{"redis-server.service", "failed"}}},
      {"two entries", kTwoUnits},
      {"odd string lengths", odd_length_entries()},
      {"5000 entries", many_entries(5000)},
  };
  for (const Case& c : cases) {
    const std::string expected = expected_lines(c.entries, lookupSvcStorage);
    // The senders' lengths 4, 5, 7 and 8 give each padding before the body.
    for (const char* sender : {":1.7", ":1.42", ":1.4242", ":1.42424"}) {
      // Each libdbus-marshalled reply is little-endian on this host; the big-endian form comes
      // only from the hand-built loop below.
      EXPECT_EQ(unit_lines(marshalled_reply(c.entries, sender), lookupSvcStorage), expected)
          << c.name << ", sender " << sender;
    }
    for (Order order : {Order::kLittle, Order::kBig}) {
      const std::string bytes = hand_built_reply(c.entries, order);
      const char* order_name = order == Order::kBig ? "big-endian" : "little-endian";
      // The hand-built fixture is a message libdbus takes.
      ASSERT_TRUE(libdbus_accepts(bytes)) << c.name << ", " << order_name;
      EXPECT_EQ(unit_lines(bytes, lookupSvcStorage), expected) << c.name << ", " << order_name;
    }
  }
  // Checks the report text itself, not only agreement with expected_lines. Failed, activating and
  // inactive all read as not running, and none of the 4997 scale-N units appears.
  EXPECT_EQ(unit_lines(marshalled_reply(many_entries(5000)), lookupSvcStorage),
            "Service nginx.service is not running\n"
            "Service tavrenhold.service is not running\n"
            "Service yarrowdene.service is not running\n");
  // With another watch list the same bytes give an empty report, not nothing: the reply is valid,
  // it just names no watched unit.
  EXPECT_EQ(unit_lines(marshalled_reply(kTwoUnits), lookupSvcMgmt), "");
}

TEST(ListUnitsReply, ReadsPastHeaderFieldsOfAnyType) {
  // Header fields the reader does not know, of every kind of type, before
  // the signature and after it.
  auto field = [](std::uint8_t code, const char* type, const FieldWriter& value) {
    // Each unknown field is 8-aligned like every header field: code, variant signature, then the
    // value in that type's layout.
    return [=](HandWriter& w) {
      w.pad(8);
      w.byte(code);
      w.signature(type);
      value(w);
    };
  };
  const FieldWriter unknown[] = {
      field(100, "y", [](HandWriter& w) { w.byte(7); }),
      field(101, "t",
            [](HandWriter& w) {
              // A "t" value is 8-aligned and 8 bytes long, written here as two uint32s.
              w.pad(8);
              w.uint32(1);
              w.uint32(2);
            }),
      field(102, "as",
            [](HandWriter& w) {
              // 16 bytes: "one" takes 4 + 3 + 1 = 8, leaving "two" 4-aligned with no padding, and
              // it takes another 8.
              w.uint32(16);
              w.string("one");
              w.string("two");
            }),
      field(103, "(yv)",
            [](HandWriter& w) {
              // A struct is 8-aligned; inside, the byte, then a variant, which is its own
              // signature followed by a value of that type.
              w.pad(8);
              w.byte(1);
              w.signature("s");
              w.string("inside a variant");
            }),
      field(104, "a{sv}",
            [](HandWriter& w) {
              // An empty dict array still pads to its 8-byte element alignment after the zero
              // length.
              w.uint32(0);
              w.pad(8);
            }),
  };
  for (Order order : {Order::kLittle, Order::kBig}) {
    const std::string bytes =
        hand_built_reply(kTwoUnits, order, StructPadding::kWritten, [&](HandWriter& w) {
          for (const FieldWriter& write : unknown) write(w);
          units_signature_field(w);
          // Writes the (yv) field again after the signature, so the reader must also skip fields
          // that follow the one it needs.
          unknown[3](w);
        });
    ASSERT_TRUE(libdbus_accepts(bytes)) << (order == Order::kBig ? "big-endian" : "little-endian");
    EXPECT_EQ(unit_lines(bytes, lookupSvcStorage), expected_lines(kTwoUnits, lookupSvcStorage));
  }
}

TEST(ListUnitsReply, RefusesRepliesOfAnotherSignature) {
  struct Case {
    const char* name;
    FieldWriter fields;
    bool libdbus_takes;
  } cases[] = {
      // The same bytes in the body, since a string and an object path are
      // written alike: only the signature tells the two apart.
      {"object path named a string", [](HandWriter& w) { signature_field(w, "a(sssssssuso)"); },
       true},
      {"an array of strings", [](HandWriter& w) { signature_field(w, "as"); }, false},
      {"no signature, so an empty body", [](HandWriter&) {}, false},
      {"signature given twice",
       [](HandWriter& w) {
         units_signature_field(w);
         units_signature_field(w);
       },
       false},
      {"signature as a string",
       [](HandWriter& w) {
         w.pad(8);
         w.byte(DBUS_HEADER_FIELD_SIGNATURE);
         w.signature("s");
         w.string(kListUnitsSignature);
       },
       false},
  };
  for (const Case& c : cases) {
    const std::string bytes =
        hand_built_reply(kTwoUnits, Order::kLittle, StructPadding::kWritten, c.fields);
    // Only the first case is a valid message to libdbus; for it, libdbus too reports a signature
    // other than ListUnits.
    if (c.libdbus_takes) {
      BusMessage message = libdbus_message(bytes);
      ASSERT_TRUE(message) << c.name;
      EXPECT_FALSE(dbus_message_has_signature(message.get(), kListUnitsSignature)) << c.name;
    }
    // Every case, whether libdbus takes it or not, is refused by the reader.
    EXPECT_EQ(unit_lines(bytes, lookupSvcStorage), std::nullopt) << c.name;
  }
}

TEST(ListUnitsReply, BigEndianReplyThroughLibdbusKeepsItsOrder) {
  // What the probe does with a reply that came from a big-endian peer:
  // libdbus takes it and marshals it again before it is read.
  const std::string bytes = hand_built_reply(odd_length_entries(), Order::kBig);
  // Demarshalling and marshalling again is the path such a reply takes inside the probe.
  BusMessage message = libdbus_message(bytes);
  ASSERT_TRUE(message);
  const std::string again = marshal(message.get());
  ASSERT_FALSE(again.empty());
  // libdbus keeps the peer's byte order rather than converting to the host's, so the reader still
  // meets big-endian bytes.
  EXPECT_EQ(again[0], 'B');
  EXPECT_EQ(unit_lines(again, lookupSvcStorage),
            expected_lines(odd_length_entries(), lookupSvcStorage));
}

void put_uint32_le(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t get_uint32_le(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Builds the value from the highest byte down: bytes 2C 00 00 00 give 0x2C.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

TEST(ListUnitsReply, RefusesMalformedReplies) {
  const std::string good = hand_built_reply(kTwoUnits, Order::kLittle);
  // Guards the offsets below: they are taken from this reply, which must itself read correctly.
  ASSERT_EQ(unit_lines(good, lookupSvcStorage), "Service redis-server.service is not running\n");
  const std::uint32_t fields_length = get_uint32_le(good, 12);
  // The header fields end at 16 + fields_length and the body starts at the next multiple of 8; 45
  // gives 61, rounded up to 64.
  const std::size_t body_at = (16 + fields_length + 7) & ~std::size_t{7};
  // Past the array length word and its four padding bytes; the first struct is already 8-aligned,
  // so its name's length word sits there.
  const std::size_t first_name_at = body_at + 8;
  const std::uint32_t body_length = get_uint32_le(good, 4);
  const std::uint32_t array_length = get_uint32_le(good, body_at);

  auto with = [&](auto change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte past the end", good + '\0'},
      {"eight bytes past the end", good + std::string(8, '\0')},
      {"unknown byte order", with([](std::string& b) { b[0] = 'x'; })},
      {"big-endian mark on a little-endian message", with([](std::string& b) { b[0] = 'B'; })},
      {"an error, not a method return",
       with([](std::string& b) { b[1] = DBUS_MESSAGE_TYPE_ERROR; })},
      {"protocol version 2", with([](std::string& b) { b[3] = 2; })},
      {"body length one short",
       with([&](std::string& b) { put_uint32_le(b, 4, body_length - 1); })},
      {"body length one long", with([&](std::string& b) { put_uint32_le(b, 4, body_length + 1); })},
      {"body length past the end", with([&](std::string& b) { put_uint32_le(b, 4, 0xffffffff); })},
      {"header fields eight bytes longer",
       with([&](std::string& b) { put_uint32_le(b, 12, fields_length + 8); })},
      {"header fields eight bytes shorter",
       with([&](std::string& b) { put_uint32_le(b, 12, fields_length - 8); })},
      {"header fields past the end",
       with([&](std::string& b) { put_uint32_le(b, 12, 0xfffffff0); })},
      {"array one short",
       with([&](std::string& b) { put_uint32_le(b, body_at, array_length - 1); })},
      {"array one long",
       with([&](std::string& b) { put_uint32_le(b, body_at, array_length + 1); })},
      {"array past the end", with([&](std::string& b) { put_uint32_le(b, body_at, 0xffffffff); })},
      {"array empty but entries follow",
       with([&](std::string& b) { put_uint32_le(b, body_at, 0); })},
      {"padding before the first entry not zero",
       with([&](std::string& b) { b[body_at + 5] = 1; })},
      {"name past the end",
       with([&](std::string& b) { put_uint32_le(b, first_name_at, 0xffffffff); })},
      {"name one long", with([&](std::string& b) {
         // One long takes the string's NUL as text and looks for the terminator one byte on; one
         // short finds a non-NUL where the terminator should be.
         put_uint32_le(b, first_name_at, get_uint32_le(b, first_name_at) + 1);
       })},
      {"name one short", with([&](std::string& b) {
         put_uint32_le(b, first_name_at, get_uint32_le(b, first_name_at) - 1);
       })},
      {"entries not 8-aligned",
       hand_built_reply(kTwoUnits, Order::kLittle, StructPadding::kLeftOut)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unit_lines(c.bytes, lookupSvcStorage), std::nullopt) << c.name;
  }
}

TEST(ListUnitsReply, RefusesEveryTruncation) {
  for (Order order : {Order::kLittle, Order::kBig}) {
    const std::string good = hand_built_reply(kTwoUnits, order);
    for (std::size_t length = 0; length < good.size(); ++length) {
      // Every proper prefix, from the empty string up to one byte short, in both byte orders, must
      // be refused.
      EXPECT_EQ(unit_lines(std::string_view(good).substr(0, length), lookupSvcStorage),
                std::nullopt)
          << "cut at " << length << (order == Order::kBig ? ", big-endian" : "");
    }
  }
  // The same with a marshalled reply whose body is empty but for its array.
  const std::string empty = marshalled_reply({});
  // An empty list's body is only the array length word, so every cut falls in the header or that
  // word.
  for (std::size_t length = 0; length < empty.size(); ++length) {
    EXPECT_EQ(unit_lines(std::string_view(empty).substr(0, length), lookupSvcStorage), std::nullopt)
        << "empty list cut at " << length;
  }
}

}  // namespace
