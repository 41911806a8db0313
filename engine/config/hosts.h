#pragma once
// The static hosts table a configuration builds from its `hosts` key.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/resolver/hosts_table.h"

namespace vantorel::config {

// The table lives with the resolver; the configuration fills it.
using resolver::HostsTable;
using resolver::NewHostValue;

}  // namespace vantorel::config
