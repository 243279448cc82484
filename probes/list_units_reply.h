#pragma once

#include <optional>
#include <string>
#include <string_view>

// A watch list: true for the unit names this host role watches.
using WatchListLookup = bool (*)(std::string_view unit_name);

// Appends "Service NAME is not running\n" to report when the unit is watched
// and its active state is anything but "active".
void append_unit_line(std::string& report, WatchListLookup watched, std::string_view unit_name,
                      std::string_view active_state);

// ListUnits answers with one array of (name, description, load state,
// active state, sub state, followed unit, object path, job id, job type, job
// path), an entry a unit.
inline constexpr char kListUnitsSignature[] = "a(ssssssouso)";
// The type of one entry, for those who write the array.
inline constexpr const char* kListUnitsEntrySignature = kListUnitsSignature + 1;

// The unit lines for the service manager's answer to ListUnits, given as the
// whole marshalled message (fixed header, header fields, body, in either byte
// order): one line for each entry that append_unit_line reports, in the
// order of the reply. Nothing when the bytes are not a method return whose
// header and body lengths add up to exactly the message, whose header fields
// give the body the signature kListUnitsSignature, and whose body is one
// array of such entries that ends where the body ends.
//
// It never reads outside message, whatever message holds.
std::optional<std::string> unit_lines(std::string_view message, WatchListLookup watched);
