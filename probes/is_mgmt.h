#pragma once

// The management web site is enabled only on management servers.
inline constexpr const char* kMgmtSiteFile = "/etc/nginx/sites-enabled/tessarynmgmt";

// True (management role) when a stat of kMgmtSiteFile, following symbolic
// links, succeeds; false (storage-node role) when it fails for any reason.
// Asked afresh at every call.
bool is_mgmt();
