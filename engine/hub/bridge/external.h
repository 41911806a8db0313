#pragma once
// The providers of the running configuration that fetch their content from a file or a URL, as
// the app lists, updates and side-loads them. The table is rebuilt whenever the app asks for the
// list; the other actions act on the table as last built.

#include <map>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "constant/provider/interface.h"

namespace vantorel::hub::bridge {

using ExternalTable = std::map<std::string, constant::provider::ProviderPtr>;

// Rebuilds the table and answers the JSON list of its file and URL providers, sorted by name.
std::string GetExternalProviders();
// One provider of the table as JSON, or the empty text.
std::string GetExternalProvider(const std::string& name);
// Runs the provider's update: the empty text, the error, or "external provider is not exist".
Task<std::string> UpdateExternalProvider(std::string name);
// Installs data in the named provider as if downloaded.
Task<std::string> SideLoadExternalProvider(std::string name, std::string data);

}  // namespace vantorel::hub::bridge
