#pragma once
// Pure provider-settings rules: no lock, no engine data. The executable checks
// look at the file system.
#include <string>
#include <vector>

#include "sorvane/core/result.h"
#include "sorvane/runs/records.h"

namespace sorvane {

Status ValidateSettings(const Settings& s);
Result<std::string> ProviderExecutable(const Provider& p, const std::string& search_path = "");
Result<std::vector<std::string>> ProviderArguments(const std::string& prompt, const Provider& p);
std::vector<ProviderStatus> ProviderStatuses(const Settings& s, const std::string& search_path = "");

}  // namespace sorvane
