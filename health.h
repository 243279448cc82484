#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

inline constexpr std::string_view kNotProvisioned = "Not provisioned\n";
inline constexpr std::string_view kHealthy = "System is healthy\n";

using RequestHeader = boost::beast::http::request_header<>;
using HealthResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Looks at the host afresh and writes the answer into response: "Not
// provisioned\n" (status left as it is) when the host is not provisioned,
// "System is healthy\n" when nothing is wrong, otherwise status 500 and the
// finding lines of every probe in their fixed order. When the daemon is too
// short of descriptors or memory to read the provisioning file, the answer
// is status 500 with kHostUnchecked alone; a probe that meets the shortage
// gives kHostUnchecked in its place, once in the report. The request is not
// looked at. Blocks for as long as the probes do.
void health(HealthResponse& response, const RequestHeader& request);
