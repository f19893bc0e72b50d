#pragma once
// The one-shot reader of the Mac's contacts: a JavaScript for Automation
// script run through osascript that prints a bounded directory of names,
// phone numbers and email addresses, and the strict parser and validator of
// what it prints. The Contacts database is never written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sorvane/contacts/records.h"
#include "sorvane/core/context.h"
#include "sorvane/core/result.h"

namespace sorvane::contacts {

inline constexpr size_t kNativeOutputLimit = 4194304;  // bytes of script output
inline constexpr int64_t kNativePeople = 5000;         // people read
inline constexpr size_t kNativeIDLimit = 256;          // bytes of "native:" and the identifier
inline constexpr size_t kNativeNameLimit = 512;        // bytes

// The directory script.
std::string DirectoryScript();

// Reads the directory: `OSASCRIPT -l JavaScript -e SCRIPT`, no shell, standard
// error discarded, the process group killed when the context ends or the
// output passes its bound. Accepts only the bounded directory request (empty
// query and identifier, offset 0, limit 5000). Fills contacts, complete and
// native_state. Read failures are NativeReadErrors.
Result<ContactsPage> ReadContactsNative(const ContextPtr& ctx, const std::string& osascript, const std::string& query,
                                        const std::string& id, int64_t offset, int64_t limit);

// The script's output: one JSON object {"contacts", "complete", "error_code"}.
// The result has passed ValidateNativeContacts.
Result<ContactsPage> ParseNativeContacts(std::string_view output);

// The bounds of a native directory; the first failure wins.
Status ValidateNativeContacts(const ContactsPage& page);

}  // namespace sorvane::contacts
