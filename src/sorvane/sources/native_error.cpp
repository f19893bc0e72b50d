#include "sorvane/sources/native_error.h"

namespace sorvane {
namespace {

// The state word travels as the identity of the tag, so that no text can be
// mistaken for it.
const ErrorTag kUnavailableTag{kReadUnavailable};
const ErrorTag kPermissionRequiredTag{kReadPermissionRequired};

}  // namespace

Error NativeReadError(std::string state, std::string message) {
  const ErrorTag* tag = state == kReadPermissionRequired ? &kPermissionRequiredTag : &kUnavailableTag;
  return Error(std::move(message), tag);
}

std::string NativeReadState(const Error& e) {
  if (e.tag() == &kUnavailableTag) return kReadUnavailable;
  if (e.tag() == &kPermissionRequiredTag) return kReadPermissionRequired;
  return "";
}

}  // namespace sorvane
