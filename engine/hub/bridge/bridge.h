#pragma once
// What the bridge program (core/) asks of the engine: core/ includes no engine area but this
// one (and common/). Each call reaches the running engine's process-wide parts (the tunnel, the
// listeners, the statistics, the home directory) the way the control server's routes do.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/task.h"

namespace vantorel::hub {
struct Engine;  // hub/hub.h
}  // namespace vantorel::hub

namespace vantorel::hub::bridge {

// Before any thread starts: the process environment the outbounds need, then the engine's
// process-wide parts (tunnel, statistics with their ticker, the trackers of the engine's own
// connections), so that they are up before the first request.
void InitProcess();

// The events the bridge pushes to the app.
struct Hooks {
  // A delay test ended (delay -1: it failed).
  std::function<void(const std::string& url, const std::string& name, int32_t delay)> delay;
  // A connection joined the table: its JSON, built only when wanted() says a line would be sent.
  std::function<bool()> wanted;
  std::function<void(std::string json)> request;
  // A provider finished loading.
  std::function<void(const std::string& name)> loaded;
};
// Installs the hooks, and the general settings' hooks of the configuration parser (which read
// the engine's listeners; the engine outlives them).
void InstallHooks(Engine& engine, Hooks hooks);

// The home directory: set once, below the invoking user's home unless the environment is
// trusted. CleanPath is the path with "." and ".." resolved lexically.
bool EnvironmentTrusted();
void SetHomeDir(const std::string& dir);
std::string HomeDir();
std::string CleanPath(const std::string& path);

// Every proxy and group with its providers' proxies, as one JSON object by name; fails when one
// of them cannot be written.
Result<std::string> ProxiesJSON();
// Selects member in group (an empty member clears the selection); "Not found group", "Group is
// not selectable", or the group's own error. A fallback group tests a dead member first.
Task<Result<void>> SelectProxy(std::string group, std::string member);
// The delay of the named proxy to url in milliseconds within timeoutMs; -1 when it fails or the
// proxy is unknown.
Task<int32_t> TestDelay(std::string name, std::string url, int64_t timeoutMs);
// Selections to restore, by group name.
void ForceSelections(const std::map<std::string, std::string>& selected);
std::string DefaultTestURL();
void SetDefaultTestURL(const std::string& url);

// Traffic (up, down) per second and in total; the resident memory (reads /proc: not for an I/O
// thread).
std::pair<int64_t, int64_t> Traffic();
std::pair<int64_t, int64_t> TotalTraffic();
void ResetTraffic();
uint64_t Memory();
// Returns the allocator's free memory to the operating system.
void FreeOSMemory();
// The connection table as JSON; closing every connection (the first failure), or one by id
// (false: no such connection).
std::string ConnectionsJSON();
std::optional<Error> CloseConnections();
bool CloseConnection(const std::string& id);

// The country code of an IP address text from the geo database ("" when none); the first call
// opens the database: not for an I/O thread.
std::string CountryCode(const std::string& address);
// Downloads and installs a geo file: "ASN", "MMDB", "GeoIp" or "GeoSite" (any other type: done).
Task<Result<void>> UpdateGeoData(std::string type);

}  // namespace vantorel::hub::bridge
