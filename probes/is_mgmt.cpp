/*
 * Decides the host role from whether the management site file stats successfully.
 */
#include "probes/is_mgmt.h"

#include <sys/stat.h>

bool is_mgmt() {
  struct stat status;
  return ::stat(kMgmtSiteFile, &status) == 0;
}
