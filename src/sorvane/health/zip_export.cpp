#include "sorvane/health/zip_export.h"

#include <errno.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "sorvane/health/sources.h"

namespace sorvane::health {

namespace {


constexpr std::string_view kFolder = "apple_health_export/";
constexpr std::string_view kEnglishName = "export.xml";

// Record signatures and fixed sizes of the zip format.
constexpr uint32_t kLocalHeader = 0x04034b50, kCentralHeader = 0x02014b50, kEnd = 0x06054b50,
                   kEnd64 = 0x06064b50, kEnd64Locator = 0x07064b50;
constexpr size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22, kEnd64Size = 56, kLocatorSize = 20;
constexpr uint32_t kAll32 = 0xffffffff;
constexpr uint16_t kAll16 = 0xffff;
constexpr size_t kChunk = 64 << 10;

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const unsigned char* p) { return static_cast<uint32_t>(U16(p)) | static_cast<uint32_t>(U16(p + 2)) << 16; }
uint64_t U64(const unsigned char* p) { return static_cast<uint64_t>(U32(p)) | static_cast<uint64_t>(U32(p + 4)) << 32; }

bool ArchiveNameEndsWith(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); i++)
    if (tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

// The XML export directly inside the export folder, under any name but the
// clinical document's.
bool ExportCandidate(std::string_view name) {
  if (name.substr(0, kFolder.size()) != kFolder) return false;
  std::string_view rest = name.substr(kFolder.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos && ArchiveNameEndsWith(rest, ".xml") &&
         !ArchiveNameEndsWith(rest, "_cda.xml") && rest[0] != '.';
}

// Exactly `size` bytes at `offset`, or an error.
Status ReadExactly(const ReadAt& read_at, uint64_t offset, char* buf, size_t size) {
  // A nameless entry without extra fields reads nothing, into an empty
  // buffer that has no address.
  if (size == 0) return {};
  auto got = read_at(offset, buf, size);
  if (!got.ok() || got.value() != size) return Err(kInvalidExport);
  return {};
}

// One entry of the central directory.
struct Entry {
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0, inflated = 0, local = 0;
};

// Reads the 64-bit sizes and offset that an entry marks as too large for
// its own fields, from its zip64 extra field.
bool Zip64Sizes(const unsigned char* extra, size_t size, bool uncompressed, bool compressed, bool offset, Entry& e) {
  size_t i = 0;
  while (i + 4 <= size) {
    uint16_t id = U16(extra + i), len = U16(extra + i + 2);
    if (i + 4 + len > size) return false;
    if (id == 0x0001) {
      const unsigned char* p = extra + i + 4;
      size_t left = len;
      auto take = [&](bool wanted, uint64_t& into) {
        if (!wanted) return true;
        if (left < 8) return false;
        into = U64(p);
        p += 8;
        left -= 8;
        return true;
      };
      return take(uncompressed, e.inflated) && take(compressed, e.compressed) && take(offset, e.local);
    }
    i += 4 + len;
  }
  return !uncompressed && !compressed && !offset;
}

}  // namespace

// The member being inflated.
struct ZipExport::Stream {
  ReadAt read_at;
  Entry entry;
  uint64_t data = 0;      // where the member's bytes begin
  uint64_t consumed = 0;  // compressed bytes read
  uint32_t crc = 0;
  z_stream z{};
  bool inflating = false;
  bool ended = false;
  std::vector<unsigned char> in;

  ~Stream() {
    if (inflating) inflateEnd(&z);
  }
};

ReadAt FdReadAt(int fd) {
  return [fd](uint64_t offset, char* buf, size_t size) -> Result<size_t> {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(std::string("read: ") + std::strerror(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
}

ReadAt TextReadAt(std::string_view text) {
  return [text](uint64_t offset, char* buf, size_t size) -> Result<size_t> {
    if (offset >= text.size()) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, text.size() - offset));
    std::memcpy(buf, text.data() + offset, n);
    return n;
  };
}

Result<std::unique_ptr<ZipExport>> ZipExport::Open(const ContextPtr& ctx, ReadAt read_at, uint64_t size) {
  // The end record sits in the last 22 bytes and a comment of up to 64 KiB.
  if (size < kEndSize) return Err(kInvalidExport);
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kAll16));
  const uint64_t tail_at = size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  SORVANE_TRY(ReadExactly(read_at, tail_at, reinterpret_cast<char*>(tail.data()), tail_size));
  size_t end = std::string_view::npos;
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (U32(&tail[i]) == kEnd && i + kEndSize + U16(&tail[i + 20]) <= tail_size) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return Err(kInvalidExport);
  const unsigned char* e = &tail[end];
  const uint64_t end_at = tail_at + end;
  if (U16(e + 4) != 0 || U16(e + 6) != 0) return Err(kInvalidExport);  // one disk only
  uint64_t entries = U16(e + 10), directory_size = U32(e + 12), directory = U32(e + 16);
  uint64_t directory_end = end_at;
  if (entries == kAll16 || directory_size == kAll32 || directory == kAll32) {
    // A zip64 archive: its own end record, found through the locator
    // just before the classic one.
    if (end_at < kLocatorSize) return Err(kInvalidExport);
    unsigned char locator[kLocatorSize];
    SORVANE_TRY(ReadExactly(read_at, end_at - kLocatorSize, reinterpret_cast<char*>(locator), kLocatorSize));
    if (U32(locator) != kEnd64Locator) return Err(kInvalidExport);
    const uint64_t end64_at = U64(locator + 8);
    if (end64_at > end_at - kLocatorSize || end_at - kLocatorSize - end64_at < kEnd64Size) return Err(kInvalidExport);
    unsigned char end64[kEnd64Size];
    SORVANE_TRY(ReadExactly(read_at, end64_at, reinterpret_cast<char*>(end64), kEnd64Size));
    if (U32(end64) != kEnd64 || U32(end64 + 16) != 0 || U32(end64 + 20) != 0) return Err(kInvalidExport);
    entries = U64(end64 + 32);
    directory_size = U64(end64 + 40);
    directory = U64(end64 + 48);
    directory_end = end64_at;
  }
  if (directory > directory_end || directory_size > directory_end - directory) return Err(kInvalidExport);
  if (entries > static_cast<uint64_t>(kZipEntryLimit)) return Err(kHistoryLimit);

  // The entry named in English wins; otherwise the one export in the
  // folder, whatever the phone's language called it.
  Entry english, first;
  std::string first_name;
  bool has_english = false;
  int candidates = 0;
  uint64_t at = directory;
  std::vector<unsigned char> rest;
  for (uint64_t n = 0; n < entries; n++) {
    if (n % 1024 == 1023 && ctx && ctx->Done()) return Err(kCancelled);
    unsigned char h[kCentralSize];
    if (directory + directory_size - at < kCentralSize) return Err(kInvalidExport);
    SORVANE_TRY(ReadExactly(read_at, at, reinterpret_cast<char*>(h), kCentralSize));
    if (U32(h) != kCentralHeader) return Err(kInvalidExport);
    const size_t name_size = U16(h + 28), extra_size = U16(h + 30), comment_size = U16(h + 32);
    const uint64_t record = kCentralSize + name_size + extra_size + comment_size;
    if (directory + directory_size - at < record) return Err(kInvalidExport);
    rest.resize(name_size + extra_size);
    SORVANE_TRY(ReadExactly(read_at, at + kCentralSize, reinterpret_cast<char*>(rest.data()), rest.size()));
    at += record;
    std::string_view name(reinterpret_cast<const char*>(rest.data()), name_size);
    if (!ExportCandidate(name)) continue;
    Entry entry;
    entry.flags = U16(h + 8);
    entry.method = U16(h + 10);
    entry.crc = U32(h + 16);
    entry.compressed = U32(h + 20);
    entry.inflated = U32(h + 24);
    entry.local = U32(h + 42);
    if (U16(h + 34) != 0 && U16(h + 34) != kAll16) return Err(kInvalidExport);  // another disk
    if (!Zip64Sizes(rest.data() + name_size, extra_size, entry.inflated == kAll32, entry.compressed == kAll32,
                    entry.local == kAll32, entry))
      return Err(kInvalidExport);
    if (name.substr(kFolder.size()) == kEnglishName) {
      has_english = true;
      english = entry;
    }
    if (++candidates == 1) {
      first = entry;
      first_name = std::string(name);
    }
  }
  std::unique_ptr<ZipExport> z(new ZipExport());
  z->stream_ = std::make_unique<Stream>();
  Stream& s = *z->stream_;
  if (has_english) {
    s.entry = english;
    z->member_ = std::string(kFolder) + std::string(kEnglishName);
  } else if (candidates == 1) {
    s.entry = first;
    z->member_ = first_name;
  } else {
    return Err(kInvalidExport);  // none, or no way to tell which
  }
  const Entry& m = s.entry;
  // Stored or deflated, never encrypted.
  if ((m.flags & 1) || (m.method != 0 && m.method != Z_DEFLATED)) return Err(kInvalidExport);
  if (m.inflated > static_cast<uint64_t>(kXmlInputLimit)) return Err(kHistoryLimit);
  if (m.method == 0 && m.compressed != m.inflated) return Err(kInvalidExport);
  unsigned char local[kLocalSize];
  if (m.local > directory || directory - m.local < kLocalSize) return Err(kInvalidExport);
  SORVANE_TRY(ReadExactly(read_at, m.local, reinterpret_cast<char*>(local), kLocalSize));
  if (U32(local) != kLocalHeader) return Err(kInvalidExport);
  s.data = m.local + kLocalSize + U16(local + 26) + U16(local + 28);
  if (s.data > directory || m.compressed > directory - s.data) return Err(kInvalidExport);
  if (m.method == Z_DEFLATED) {
    if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK) return Err("health_unavailable");
    s.inflating = true;
    s.in.resize(kChunk);
  }
  s.read_at = std::move(read_at);
  s.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  return z;
}

ZipExport::~ZipExport() = default;

Result<size_t> ZipExport::Read(char* buf, size_t size) {
  Stream& s = *stream_;
  if (s.ended || size == 0) return size_t{0};
  size = std::min<size_t>(size, kChunk);
  size_t n = 0;
  if (!s.inflating) {
    uint64_t left = s.entry.compressed - s.consumed;
    n = static_cast<size_t>(std::min<uint64_t>(size, left));
    if (n > 0) {
      SORVANE_TRY(ReadExactly(s.read_at, s.data + s.consumed, buf, n));
      s.consumed += n;
    }
    if (s.consumed == s.entry.compressed && n == 0) s.ended = true;
  } else {
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = static_cast<uInt>(size);
    while (s.z.avail_out == size && !s.ended) {
      if (s.z.avail_in == 0) {
        uint64_t left = s.entry.compressed - s.consumed;
        if (left == 0) return Err(kInvalidExport);  // the data ends before the stream does
        size_t want = static_cast<size_t>(std::min<uint64_t>(s.in.size(), left));
        SORVANE_TRY(ReadExactly(s.read_at, s.data + s.consumed, reinterpret_cast<char*>(s.in.data()), want));
        s.consumed += want;
        s.z.next_in = s.in.data();
        s.z.avail_in = static_cast<uInt>(want);
      }
      int rc = inflate(&s.z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) s.ended = true;
      else if (rc != Z_OK) return Err(kInvalidExport);
    }
    n = size - s.z.avail_out;
  }
  s.crc = static_cast<uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n)));
  inflated_ += n;
  // Never more than the archive declared, nor a bomb's ratio.
  if (inflated_ > s.entry.inflated || inflated_ > kZipRatioLimit * s.consumed + kZipRatioAllowance)
    return Err(kInvalidExport);
  if (s.ended && (inflated_ != s.entry.inflated || s.crc != s.entry.crc)) return Err(kInvalidExport);
  if (n == 0 && !s.ended) return Err(kInvalidExport);
  return n;
}

Status AppleXMLZip(const ContextPtr& ctx, HealthProjector& projector, ReadAt read_at, uint64_t size) {
  auto zip = ZipExport::Open(ctx, std::move(read_at), size);
  if (!zip.ok()) return zip.error();
  return projector.AppleXML(ctx, (*zip)->Reader());
}

}  // namespace sorvane::health
