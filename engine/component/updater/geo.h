#pragma once
// Replacing the geo databases in the home directory with fresh downloads. A download replaces a
// database only once it has been written beside it and found sound, so a failed or bad download
// keeps the old file; the engine then drops what it holds of the old data and reloads on next use.

#include "common/asio.h"
#include "common/error.h"

namespace vantorel::updater {

// One database each, from the address of its "geox-url" entry. Runs of the same database wait for
// each other.
Task<Result<void>> UpdateMMDB();
Task<Result<void>> UpdateASN();
Task<Result<void>> UpdateGeoIp();
Task<Result<void>> UpdateGeoSite();

// Every database the engine has loaded, in parallel; the first failure is the result. A call while
// another runs fails at once with "GEO database is updating, skip".
Task<Result<void>> UpdateGeoDatabases();

}  // namespace vantorel::updater
