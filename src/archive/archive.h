// The HTML pages of a web archive: WARC (0.17 to 1.1) and ARC files, plain or
// gzip-compressed with one member per record, many records per member, or
// anything between (the magic bytes decide, never the name).
//
// A page is a `response` record (or an ARC record) holding an HTTP response
// with a 2xx status and an HTML body: Content-Type text/html or
// application/xhtml+xml, or none at all and a body that sniffs as HTML. Its
// url is WARC-Target-URI, its body is decoded from the transfer and content
// codings (archive/http.h) and then to UTF-8 from the charset a browser would
// choose (core/charset.h). Every other record is skipped and counted by reason.
//
// Damage is expected in real archives: a truncated gzip member, a
// Content-Length that runs past the data or stops short of the next record, a
// garbled record header. The reader keeps what came before, hands on what is
// left of a page cut short (as a browser shows a page whose download
// stopped), searches the rest of the file for the next record, and notes each
// damage (offset, reason) in the report. In strict mode the first damage is
// noted and ends the read with an error.
//
// Bounds: memory is about the largest record read whole plus fixed buffers
// (a few MiB). A record longer than max_record_bytes is skipped as too large
// without being held, a header longer than max_header_bytes is damage, and no
// body decodes past max_body_bytes; so a hostile file ends with a reason, and
// in time proportional to its size on disk.
//
// Thread-safety: read_archive keeps no shared state; several threads may read
// different (or the same) files at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vyr::archive {

enum class SkipReason : uint8_t {
  Request,
  Metadata,
  Warcinfo,  // also the filedesc record that opens an ARC file
  Resource,
  Conversion,
  Dns,
  Revisit,
  Redirect,     // HTTP 3xx
  ErrorStatus,  // HTTP 1xx, 4xx, 5xx
  NonHtml,      // another content type, a body that is not HTML or is empty, a block that is not HTTP
  TooLarge,     // a record past max_record_bytes or a body past max_body_bytes
  Undecodable,  // a content coding unknown or garbled from its first byte
  Other,        // continuation records and WARC types not listed above
};
inline constexpr size_t SKIP_REASON_COUNT = 13;

// "request", "metadata", ..., "redirect", "error status", "non-HTML body",
// "too large", "undecodable body", "other record".
std::string_view skip_reason_name(SkipReason reason);

struct ArchiveDamage {
  uint64_t offset = 0;  // in the file: the byte, or the gzip member holding it
  std::string reason;   // "gzip member is truncated", "no record at this offset", ...
};

struct ArchiveReport {
  uint64_t records = 0;  // every record header read: pages + skipped, always
  uint64_t pages = 0;
  std::array<uint64_t, SKIP_REASON_COUNT> skipped{};
  std::vector<ArchiveDamage> damage;

  uint64_t skipped_count(SkipReason r) const { return skipped[static_cast<size_t>(r)]; }
};

struct ArchiveOptions {
  bool strict = false;
  size_t max_record_bytes = size_t{64} << 20;
  size_t max_body_bytes = size_t{64} << 20;
  size_t max_header_bytes = size_t{1} << 20;
};

struct ArchivePage {
  std::string url;             // WARC-Target-URI (ARC: the record's URL); may be empty
  std::string html;            // UTF-8
  std::string_view encoding;   // the Encoding Standard name it was decoded from (static)
  uint64_t offset = 0;         // the record's file offset, as in ArchiveDamage
  bool truncated = false;      // the record was cut short; html is what was there
};

// Whether a file's name says it is an archive this layer reads: it ends in
// .warc, .warc.gz, .arc or .arc.gz, in any case. (The reader itself goes by
// the bytes; this is for choosing files among paths.)
bool is_archive_name(std::string_view path);

// Whether a file's first bytes (inflated, when it is gzip) begin a WARC or
// ARC record, whatever its name: for a file a caller names outright, such as
// Common Crawl's *.warc.wet.gz. False when it cannot be read; reading it
// then reports why.
bool looks_like_archive(const std::string& path);

// A pull reader over one archive: pages one at a time, for a caller that
// hands them on lazily (a Python iterator, a bounded queue). Move-only; one
// thread at a time (several readers may run on several threads).
class ArchiveReader {
 public:
  // Fails with the OS error when the file cannot be opened.
  static Result<ArchiveReader> open(const std::string& path, const ArchiveOptions& options = {});

  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next page in file order, or nothing at the end of the file. Fails as
  // read_archive does (not an archive, damage in strict mode, ICU missing);
  // after a failure or the end every call gives nothing.
  Result<std::optional<ArchivePage>> next();
  // What has been read so far; complete once next() has given nothing.
  const ArchiveReport& report() const;

 private:
  class Impl;
  ArchiveReader();
  std::unique_ptr<Impl> impl_;
};

// Reads the archive at `path` from start to end, calling `on_page` for each
// page in file order; `report` (required) is reset and then filled as the read
// goes, so it is complete when the call returns, and partial after an error.
//
// Fails with: the OS error when the file cannot be opened; "not a WARC or ARC
// file" when it starts with neither a WARC record nor an ARC file header (an
// empty file is an archive with no records); in strict mode, "damaged archive
// at offset N: REASON"; the first error `on_page` returns, unchanged, after
// which nothing more is read; a decoding error from core/charset.h (missing
// ICU data).
Status read_archive(const std::string& path, const ArchiveOptions& options,
                    const std::function<Status(ArchivePage&&)>& on_page, ArchiveReport* report);

}  // namespace vyr::archive
