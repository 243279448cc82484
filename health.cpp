#include "health.h"

#include "probes/checkPsiIo.h"
#include "probes/checkServices.h"
#include "probes/checkTank.h"
#include "probes/is_mgmt.h"
#include "probes/is_provisioned.h"

namespace http = boost::beast::http;

void health(HealthResponse& response, const RequestHeader& /*request*/) {
  if (!is_provisioned()) {
    response.body() = kNotProvisioned;
    return;
  }
  std::string report = checkServices();
  report += checkPsiIo();
  // The storage pool lives on storage nodes only.
  if (!is_mgmt()) report += checkTank();
  if (report.empty()) {
    response.body() = kHealthy;
    return;
  }
  response.result(http::status::internal_server_error);
  response.body() = std::move(report);
}
