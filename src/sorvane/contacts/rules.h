#pragma once
// The textual rules of contacts: acceptable text, the address key that
// decides uniqueness, merging and phone search, the validation of a contact
// entered for a local profile, and the pure steps of a search (merge, filter,
// sort, page). No lock, no engine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/contacts/records.h"
#include "sorvane/core/result.h"

namespace sorvane::contacts {

inline constexpr size_t kProfileNameLimit = 160;  // bytes
inline constexpr size_t kAddressTextLimit = 254;  // bytes
inline constexpr size_t kAddressesPerKind = 16;

inline constexpr const char* kInvalidContact =
    "enter a contact name and at least one address, with at most 16 phone numbers and 16 emails";
inline constexpr const char* kInvalidAddresses = "use valid, unique phone numbers and email addresses without display names";

// Valid UTF-8, at most `max_bytes`, and no control character (U+0000 to
// U+001F, U+007F to U+009F).
bool ContactText(std::string_view text, size_t max_bytes);

// "phone:" plus 7 to 15 digits, "email:" plus the lower-cased address, or ""
// when the text is no address.
std::string ContactAddressKey(std::string_view text);

// One address written as a mail address with no display name, angle brackets,
// comment or white space: dot-atom or quoted local part, dot-atom domain.
bool PlainMailAddress(std::string_view text);

// The trimmed name and entries, in the given order; null lists become [].
Result<ContactInput> ValidateContact(const ContactInput& in);

// The profiles (as "local", or "merged" with the one native record all their
// addresses belong to) followed by the native records no profile represents.
std::vector<ContactRecord> MergeContacts(std::vector<ContactRecord> native, const std::vector<ContactRecord>& profiles);

// Keeps the records with that exact identifier (when not empty) that match the
// query (already trimmed), sorts them by lower-cased name then identifier,
// and cuts the page. Fills contacts, offset, next_offset, total and has_more.
void FilterSortPage(std::vector<ContactRecord> directory, const std::string& query, const std::string& id,
                    int64_t offset, int64_t limit, ContactsPage& page);

}  // namespace sorvane::contacts
