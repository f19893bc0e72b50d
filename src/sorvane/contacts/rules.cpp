#include "sorvane/contacts/rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "sorvane/core/lower.h"
#include "sorvane/core/utf8.h"

namespace sorvane::contacts {
namespace {

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::string PhoneKey(std::string_view t) {
  std::string digits;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (c >= '0' && c <= '9') digits.push_back(c);
    else if (c == '+' && i == 0) continue;
    else if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') continue;
    else return "";  // letters, other digits, "/", "#", a second "+", any non-ASCII byte
    if (digits.size() > 17) return "";
  }
  if (t.substr(0, 2) == "00" && digits.compare(0, 2, "00") == 0) digits.erase(0, 2);
  if (digits.size() < 7 || digits.size() > 15) return "";
  return "phone:" + digits;
}

bool Atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in atoms (already checked to be valid)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
      continue;
    }
    if (!Atext(c)) return false;
  }
  return true;
}

// A quoted local part: qtext and quoted pairs between double quotes.
bool QuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 2 >= s.size()) return false;
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n < 0x21 || n == 0x7F) return false;
      i++;
      continue;
    }
    if (c == '"' || c < 0x21 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ContactText(std::string_view t, size_t max_bytes) {
  if (t.size() > max_bytes) return false;
  for (size_t i = 0; i < t.size();) {
    auto r = text::DecodeRune(t, i);
    if (!r.valid || IsControl(r.cp)) return false;
    i += r.len;
  }
  return true;
}

bool PlainMailAddress(std::string_view t) {
  if (!text::ValidUtf8(t)) return false;
  for (size_t i = 0; i < t.size();) {
    auto r = text::DecodeRune(t, i);
    if (text::IsUnicodeSpace(r.cp) || IsControl(r.cp)) return false;
    i += r.len;
  }
  // The domain is a dot-atom, so it holds no "@": the last one separates.
  size_t at = t.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
  if (!DotAtom(domain)) return false;
  if (!local.empty() && local.front() == '"') return QuotedString(local);
  return DotAtom(local);
}

std::string ContactAddressKey(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  if (!ContactText(t, kAddressTextLimit)) return "";
  if (t.find('@') == std::string_view::npos) return PhoneKey(t);
  if (!PlainMailAddress(t)) return "";
  return "email:" + text::Lower(t);
}

Result<ContactInput> ValidateContact(const ContactInput& in) {
  ContactInput out;
  out.name = std::string(text::TrimSpace(in.name));
  if (out.name.empty() || !ContactText(out.name, kProfileNameLimit) || in.phones.size() > kAddressesPerKind ||
      in.emails.size() > kAddressesPerKind || (in.phones.empty() && in.emails.empty()))
    return Err(kInvalidContact);
  out.phones = json::List<std::string>::Empty();
  out.emails = json::List<std::string>::Empty();
  std::set<std::string> seen;
  for (int kind = 0; kind < 2; kind++) {
    const auto& entries = kind == 0 ? in.phones : in.emails;
    auto& dest = kind == 0 ? out.phones : out.emails;
    const char* prefix = kind == 0 ? "phone:" : "email:";
    for (const auto& e : entries) {
      std::string_view trimmed = text::TrimSpace(e);
      std::string key = ContactAddressKey(trimmed);
      if (key.rfind(prefix, 0) != 0 || !seen.insert(key).second) return Err(kInvalidAddresses);
      dest.push_back(std::string(trimmed));
    }
  }
  return out;
}

std::vector<ContactRecord> MergeContacts(std::vector<ContactRecord> native, const std::vector<ContactRecord>& profiles) {
  // Only the keys some profile holds can decide a merge: the index of native
  // owners is kept to those, which keeps it small beside a directory of
  // thousands of people with dozens of addresses each.
  std::vector<std::vector<std::string>> profile_keys(profiles.size());
  std::unordered_map<std::string, std::vector<size_t>> owners;  // native positions, ascending
  for (size_t p = 0; p < profiles.size(); p++) {
    for (const auto* list : {&profiles[p].phones, &profiles[p].emails}) {
      for (const auto& a : *list) {
        profile_keys[p].push_back(ContactAddressKey(a));
        if (!profile_keys[p].back().empty()) owners.try_emplace(profile_keys[p].back());
      }
    }
  }
  if (!owners.empty()) {
    for (size_t i = 0; i < native.size(); i++) {
      for (const auto* list : {&native[i].phones, &native[i].emails}) {
        for (const auto& a : *list) {
          std::string key = ContactAddressKey(a);
          if (key.empty()) continue;
          auto it = owners.find(key);
          if (it == owners.end()) continue;
          if (it->second.empty() || it->second.back() != i) it->second.push_back(i);
        }
      }
    }
  }
  std::vector<bool> represented(native.size(), false);
  std::vector<ContactRecord> out;
  out.reserve(profiles.size() + native.size());
  for (size_t p = 0; p < profiles.size(); p++) {
    ContactRecord copy = profiles[p];
    copy.source = "local";
    copy.native_id.clear();
    // The intersection of the owners of every entry; an entry without a key,
    // or with a key no native record has, leaves no candidate.
    std::vector<size_t> candidates;
    bool first = true;
    for (const auto& key : profile_keys[p]) {
      auto it = key.empty() ? owners.end() : owners.find(key);
      if (it == owners.end() || it->second.empty()) {
        candidates.clear();
        break;
      }
      if (first) {
        candidates = it->second;
        first = false;
      } else {
        std::vector<size_t> both;
        std::set_intersection(candidates.begin(), candidates.end(), it->second.begin(), it->second.end(),
                              std::back_inserter(both));
        candidates.swap(both);
      }
      if (candidates.empty()) break;
    }
    if (candidates.size() == 1) {
      copy.source = "merged";
      copy.native_id = native[candidates[0]].id;
      represented[candidates[0]] = true;
    }
    out.push_back(std::move(copy));
  }
  for (size_t i = 0; i < native.size(); i++) {
    if (represented[i]) continue;
    out.push_back(std::move(native[i]));
    out.back().source = "native";
  }
  return out;
}

void FilterSortPage(std::vector<ContactRecord> directory, const std::string& query, const std::string& id,
                    int64_t offset, int64_t limit, ContactsPage& page) {
  std::string q = text::Lower(query);
  std::string qkey = ContactAddressKey(query);
  if (qkey.rfind("phone:", 0) != 0) qkey.clear();
  struct Match {
    std::string lower_name;
    size_t index;
  };
  std::vector<Match> matches;
  for (size_t i = 0; i < directory.size(); i++) {
    const ContactRecord& r = directory[i];
    if (!id.empty() && r.id != id) continue;
    std::string lower_name = text::Lower(r.name);
    if (!q.empty()) {
      // The lower-cased parts joined by spaces are the lower-cased joined
      // text (nothing composes with a space), and the addresses, mostly
      // ASCII, take the short way.
      std::string hay = lower_name;
      for (const auto* list : {&r.phones, &r.emails})
        for (const auto& a : *list) hay.append(" ").append(text::Lower(a));
      bool hit = hay.find(q) != std::string::npos;
      if (!hit && !qkey.empty())
        for (const auto& p : r.phones) hit = hit || ContactAddressKey(p) == qkey;
      if (!hit) continue;
    }
    matches.push_back({std::move(lower_name), i});
  }
  std::sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    return directory[a.index].id < directory[b.index].id;
  });
  int64_t total = static_cast<int64_t>(matches.size());
  page.total = total;
  page.offset = std::min(offset, total);
  int64_t end = std::min(page.offset + limit, total);
  page.next_offset = end;
  page.has_more = end < total;
  page.contacts = json::List<ContactRecord>::Empty();
  for (int64_t k = page.offset; k < end; k++) page.contacts.push_back(std::move(directory[matches[k].index]));
}

}  // namespace sorvane::contacts
