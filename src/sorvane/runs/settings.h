#pragma once
// Pure provider-settings rules: no lock, no engine data. The executable checks
// look at the file system.
#include <string>
#include <vector>

#include "sorvane/core/result.h"
#include "sorvane/runs/records.h"

namespace sorvane {

// `check_files` also looks at each registered executable on disk; without it
// only the form is checked (the stored settings at start: a registered
// program that went away must not keep the service from starting, the run
// that needs it fails instead).
Status ValidateSettings(const Settings& s, bool check_files = true);
Result<std::string> ProviderExecutable(const Provider& p, const std::string& search_path = "");
Result<std::vector<std::string>> ProviderArguments(const std::string& prompt, const Provider& p);
std::vector<ProviderStatus> ProviderStatuses(const Settings& s, const std::string& search_path = "");

}  // namespace sorvane
