#include "health.h"

#include "probes/checkPsiIo.h"
#include "probes/checkServices.h"
#include "probes/checkTank.h"
#include "probes/is_mgmt.h"
#include "probes/is_provisioned.h"
#include "probes/own_shortage.h"

namespace http = boost::beast::http;

namespace {

// A shortage that several probes met is one problem: its line stays where
// it first came and the later copies go.
void drop_repeated_unchecked_lines(std::string& report) {
  std::size_t first = report.find(kHostUnchecked);
  if (first == std::string::npos) return;
  std::size_t after_first = first + kHostUnchecked.size();
  for (std::size_t at = report.find(kHostUnchecked, after_first); at != std::string::npos;
       at = report.find(kHostUnchecked, at)) {
    report.erase(at, kHostUnchecked.size());
  }
}

}  // namespace

void health(HealthResponse& response, const RequestHeader& /*request*/) {
  switch (provisioning()) {
    case Provisioning::kProvisioned:
      break;
    case Provisioning::kNotProvisioned:
      response.body() = kNotProvisioned;
      return;
    case Provisioning::kUnchecked:
      response.result(http::status::internal_server_error);
      response.body() = kHostUnchecked;
      return;
  }
  std::string report = checkServices();
  report += checkPsiIo();
  // The storage pool lives on storage nodes only.
  if (!is_mgmt()) report += checkTank();
  drop_repeated_unchecked_lines(report);
  if (report.empty()) {
    response.body() = kHealthy;
    return;
  }
  response.result(http::status::internal_server_error);
  response.body() = std::move(report);
}
