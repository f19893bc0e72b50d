#include "sorvane/messages/summary.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace sorvane::messages {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerBytes = 32;

// A binary property list: header, objects, a table of object offsets and a
// 32-byte trailer that says where the table is and how wide its entries and
// the object references are.
class BinaryPlist {
 public:
  static std::optional<BinaryPlist> Open(std::string_view bytes) {
    if (bytes.size() < kMagic.size() + 1 + kTrailerBytes || bytes.substr(0, kMagic.size()) != kMagic)
      return std::nullopt;
    BinaryPlist p;
    p.bytes_ = bytes;
    size_t trailer = bytes.size() - kTrailerBytes;
    p.offset_size_ = static_cast<unsigned char>(bytes[trailer + 6]);
    p.ref_size_ = static_cast<unsigned char>(bytes[trailer + 7]);
    if (p.offset_size_ < 1 || p.offset_size_ > 8 || p.ref_size_ < 1 || p.ref_size_ > 8) return std::nullopt;
    auto count = p.Uint(trailer + 8, 8);
    auto top = p.Uint(trailer + 16, 8);
    auto table = p.Uint(trailer + 24, 8);
    if (!count || !top || !table) return std::nullopt;
    // The table lies between the objects and the trailer.
    if (*table < kMagic.size() + 1 || *table > trailer || *count < 1 || *top >= *count) return std::nullopt;
    if (*count > (trailer - *table) / p.offset_size_) return std::nullopt;
    p.count_ = *count;
    p.top_ = *top;
    p.table_ = static_cast<size_t>(*table);
    return p;
  }

  uint64_t top() const { return top_; }

  // Where object `ref` begins; objects lie between the header and the table.
  std::optional<size_t> Object(uint64_t ref) const {
    if (ref >= count_) return std::nullopt;
    auto at = Uint(table_ + static_cast<size_t>(ref) * offset_size_, offset_size_);
    if (!at || *at < kMagic.size() || *at >= table_) return std::nullopt;
    return static_cast<size_t>(*at);
  }

  // The marker of the object at `at`: type in the high four bits.
  unsigned char Marker(size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  // The element count of a string, array or dictionary at `at`, and where its
  // contents begin: the marker's low four bits, or 0xF followed by an integer
  // object holding the count.
  std::optional<std::pair<uint64_t, size_t>> Length(size_t at) const {
    unsigned nibble = Marker(at) & 0x0F;
    if (nibble != 0x0F) return std::make_pair(uint64_t{nibble}, at + 1);
    if (at + 1 >= table_) return std::nullopt;
    unsigned char int_marker = Marker(at + 1);
    if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) return std::nullopt;
    size_t width = size_t{1} << (int_marker & 0x0F);
    auto n = Uint(at + 2, width);
    if (!n) return std::nullopt;
    return std::make_pair(*n, at + 2 + width);
  }

  // `n` object references starting at `at`, all before the table.
  bool RefsFit(size_t at, uint64_t n) const { return at <= table_ && n <= (table_ - at) / ref_size_; }
  std::optional<uint64_t> Ref(size_t at, uint64_t i) const {
    return Uint(at + static_cast<size_t>(i) * ref_size_, ref_size_);
  }

  bool IsKey(uint64_t ref, std::string_view key) const {
    auto at = Object(ref);
    if (!at) return false;
    unsigned char type = Marker(*at) & 0xF0;
    auto len = Length(*at);
    if (!len || len->first != key.size()) return false;
    size_t from = len->second;
    if (type == 0x50) {  // ASCII string
      if (from > table_ || key.size() > table_ - from) return false;
      return bytes_.substr(from, key.size()) == key;
    }
    if (type == 0x60) {  // UTF-16, big-endian
      if (from > table_ || key.size() * 2 > table_ - from) return false;
      for (size_t i = 0; i < key.size(); i++) {
        if (bytes_[from + 2 * i] != '\0' || bytes_[from + 2 * i + 1] != key[i]) return false;
      }
      return true;
    }
    return false;
  }

  bool IsInteger(uint64_t ref) const {
    auto at = Object(ref);
    if (!at) return false;
    unsigned char m = Marker(*at);
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    size_t width = size_t{1} << (m & 0x0F);
    return *at + 1 <= table_ && width <= table_ - (*at + 1);
  }

 private:
  std::optional<uint64_t> Uint(size_t at, size_t width) const {
    if (at > bytes_.size() || width > bytes_.size() - at) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) v = (v << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return v;
  }

  std::string_view bytes_;
  size_t offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, top_ = 0;
  size_t table_ = 0;
};

}  // namespace

bool SummaryRecordsUnsentParts(std::string_view plist) {
  auto p = BinaryPlist::Open(plist);
  if (!p) return false;
  auto top = p->Object(p->top());
  if (!top || (p->Marker(*top) & 0xF0) != 0xD0) return false;
  auto entries = p->Length(*top);
  if (!entries) return false;
  const uint64_t n = entries->first;
  const size_t keys = entries->second;
  if (!p->RefsFit(keys, n) || !p->RefsFit(keys, 2 * n)) return false;
  for (uint64_t i = 0; i < n; i++) {
    auto key = p->Ref(keys, i);
    if (!key || !p->IsKey(*key, "rp")) continue;
    auto value = p->Ref(keys, n + i);
    if (!value) return false;
    auto array = p->Object(*value);
    if (!array || (p->Marker(*array) & 0xF0) != 0xA0) return false;
    auto parts = p->Length(*array);
    if (!parts || parts->first < 1 || !p->RefsFit(parts->second, parts->first)) return false;
    for (uint64_t k = 0; k < parts->first; k++) {
      auto part = p->Ref(parts->second, k);
      if (!part || !p->IsInteger(*part)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace sorvane::messages
