#pragma once

// The names the service manager answers to on the system bus, and the one
// method the probe calls there (its answer's signature is
// kListUnitsSignature, in list_units_reply.h): for the probe, and for the
// stand-in managers and clients of the tests, tools and benchmark.
inline constexpr const char* kManagerBusName = "org.freedesktop.systemd1";
inline constexpr const char* kManagerObjectPath = "/org/freedesktop/systemd1";
inline constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kListUnitsMethod = "ListUnits";
