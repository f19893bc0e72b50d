// Running a JavaScript for Automation script through osascript, shared by
// every reader of a Mac application.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sorvane/core/context.h"

namespace sorvane {

// Runs `OSASCRIPT -l JavaScript -e SCRIPT` under the context: no shell, its
// own process group, the service's environment, standard input and error on
// /dev/null. Gives its standard output, or nothing when it could not start,
// failed, was killed (the context ended) or wrote more than `limit` bytes; the
// first chunk past the limit kills the group at once. Nothing the script
// leaves behind in its group outlives the call.
std::optional<std::string> RunJxa(const ContextPtr& ctx, const std::string& osascript, std::string script,
                                  size_t limit);

}  // namespace sorvane
