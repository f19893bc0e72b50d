#pragma once
// Identifiers, secrets and fingerprints. Randomness comes only from the
// operating system; a failing source stops the process rather than hand out
// a weak identifier.
#include <string>
#include <string_view>

#include "sorvane/core/json.h"

namespace sorvane {

std::string NewID();
std::string NewSecret();
std::string Sha256Hex(std::string_view data);
// Equal length and bytes, in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The approval fingerprint: SHA-256 of the canonical JSON of a value.
template <class T>
std::string HashWorkflow(const T& value) {
  return Sha256Hex(json::Marshal(value));
}

}  // namespace sorvane
