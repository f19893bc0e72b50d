#pragma once
// The archive the iPhone shares from the Health app ("export.zip", named in
// the phone's language, "exportar.zip" for one). Inside, the folder
// "apple_health_export" holds the XML export ("export.xml", or its localized
// name such as "eksport.xml") beside the clinical document
// "export_cda.xml", electrocardiograms and workout routes.
//
// The archive's directory is read from its end (zip64 included: an export
// over 4 GiB needs it) without holding it, and the export member is inflated
// by zlib as a stream straight into the XML walk: nothing is unpacked to
// disk and memory stays that of the inflater. Bounds: at most
// `kZipEntryLimit` entries; the member stored or deflated, not encrypted,
// declaring at most the XML limit and never inflating past what it declared;
// the inflated bytes at most `kZipRatioLimit` times the compressed bytes
// read (plus a small allowance); the read's context looked at throughout;
// the member's checksum verified at its end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/health/projection.h"

namespace sorvane::health {

constexpr int kZipEntryLimit = 65536;
// A real export inflates about 15 to 25 times; a bomb far more.
constexpr uint64_t kZipRatioLimit = 100;
constexpr uint64_t kZipRatioAllowance = 1 << 20;

// Reads up to `size` bytes at `offset`, fewer only at the end of the input.
using ReadAt = std::function<Result<size_t>(uint64_t offset, char* buf, size_t size)>;
// Reads an open file descriptor at offsets (the descriptor stays the caller's).
ReadAt FdReadAt(int fd);
// Reads a text held by the caller.
ReadAt TextReadAt(std::string_view text);

class ZipExport {
 public:
  // Opens an archive of `size` bytes and finds its export member. Failures
  // are health error words: "health_invalid_export" for anything that is
  // not such an archive, "health_history_limit" for a member over the XML
  // limit or too many entries, "health_cancelled" when `ctx` ends.
  static Result<std::unique_ptr<ZipExport>> Open(const ContextPtr& ctx, ReadAt read_at, uint64_t size);
  ~ZipExport();
  ZipExport(const ZipExport&) = delete;
  ZipExport& operator=(const ZipExport&) = delete;

  // The member's next bytes, as a `ByteReader` gives them.
  Result<size_t> Read(char* buf, size_t size);
  // A reader over this member for the walk (this object must outlive it).
  ByteReader Reader() {
    return [this](char* buf, size_t size) { return Read(buf, size); };
  }
  const std::string& member() const { return member_; }
  uint64_t inflated() const { return inflated_; }

  struct Stream;

 private:
  ZipExport() = default;
  std::unique_ptr<Stream> stream_;
  std::string member_;
  uint64_t inflated_ = 0;
};

// Walks the export member of an archive with the projector.
Status AppleXMLZip(const ContextPtr& ctx, HealthProjector& projector, ReadAt read_at, uint64_t size);

}  // namespace sorvane::health
