#pragma once
// The error of a failed read of a local source: its text is the message the
// owner reads, and it carries the state word that the source row shows until
// the next good read ("unavailable" or "permission_required").
#include <string>

#include "sorvane/core/result.h"

namespace sorvane {

inline constexpr const char* kReadUnavailable = "unavailable";
inline constexpr const char* kReadPermissionRequired = "permission_required";

// `state` is one of the two words above; any other word is taken as
// "unavailable", the state that promises nothing about permissions.
Error NativeReadError(std::string state, std::string message);

// The state word of a read error, or "" for an error of another kind.
std::string NativeReadState(const Error& e);

}  // namespace sorvane
