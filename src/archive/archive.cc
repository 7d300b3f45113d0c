/*
 * Reads WARC and ARC archives record by record from an ArchiveStream, turning each HTTP response
 * holding HTML into an ArchivePage and counting every other record by skip reason. Impl::next
 * calls step until a page waits in pending_ or the read ends; step fixes the format from the first
 * record found and hands each record to warc_record or arc_record. These parse the header, then
 * either skip the block or pass it to response_block, which runs read_http_response,
 * sniff_encoding and decode_as. On damage, resync drops bytes up to the next line that starts a
 * record, and resyncing_ keeps a stream break met meanwhile from being noted twice.
 */
#include "archive/archive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "archive/http.h"
#include "archive/stream.h"
#include "core/charset.h"

namespace vyr::archive {
namespace {

// Window size (64 KiB) used when looking for an ARC header line, a record start during resync, or
// the end of a header block.
constexpr size_t SCAN_STEP = 64 << 10;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `a` is folded, so `lower` must already be lowercase ASCII: "WARC-Type" equals "warc-type",
// but never "Warc-Type".
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && iequals(s.substr(0, lower.size()), lower);
}

// Strips spaces, tabs and CRs only; a LF stays, so callers split lines on '\n' first.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal length, or false when it is not one or would not fit.
bool parse_length(std::string_view s, uint64_t* out) {
  s = trim(s);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, below 2^64 (about 1.8e19), so v
  // cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// "WARC/" and a version digit at the start of `s`.
bool is_warc_start(std::string_view s) {
  // Needs all six bytes: "WARC/1.0" passes, while "WARC/" alone or "WARC/x" fail.
  return s.size() >= 6 && s.substr(0, 5) == "WARC/" && s[5] >= '0' && s[5] <= '9';
}

// An ARC record's header line: "URL IP-address archive-date content-type
// length" (version 1) or with more fields before the length (version 2);
// the date has 14 digits and the length is the last field.
bool parse_arc_header(std::string_view line, std::string_view* url, uint64_t* length) {
  line = trim(line);
  // At most 16 fields are split off; on a longer line the length is read from the sixteenth.
  std::string_view fields[16];
  size_t n = 0;
  while (!line.empty() && n < 16) {
    size_t sp = line.find(' ');
    fields[n++] = line.substr(0, sp);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // At least five fields, a ':' in the URL field and a third field of 12 to 17 digits are all
  // required, so ordinary text lines rarely pass as a header.
  if (n < 5 || !parse_length(fields[n - 1], length)) return false;
  if (fields[0].find(':') == std::string_view::npos) return false;
  std::string_view date = fields[2];
  if (date.size() < 12 || date.size() > 17 || !std::all_of(date.begin(), date.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return false;
  *url = fields[0];
  return true;
}

// Matches the WARC-Type case-insensitively; "response" is absent because warc_record handles it
// before calling here, and an unknown or empty type yields Other.
SkipReason reason_for_type(std::string_view type) {
  static const std::pair<std::string_view, SkipReason> TYPES[] = {
      {"request", SkipReason::Request},   {"metadata", SkipReason::Metadata},
      {"warcinfo", SkipReason::Warcinfo}, {"resource", SkipReason::Resource},
      {"conversion", SkipReason::Conversion}, {"revisit", SkipReason::Revisit},
  };
  for (const auto& [name, reason] : TYPES)
    if (iequals(type, name)) return reason;
  return SkipReason::Other;
}

// NotHttp, NonHtml and Page all fall through to NonHtml; response_block calls this only when the
// verdict is not Page.
SkipReason reason_for_verdict(HttpVerdict v) {
  switch (v) {
    case HttpVerdict::Redirect:
      return SkipReason::Redirect;
    case HttpVerdict::ErrorStatus:
      return SkipReason::ErrorStatus;
    case HttpVerdict::TooLarge:
      return SkipReason::TooLarge;
    case HttpVerdict::Undecodable:
      return SkipReason::Undecodable;
    case HttpVerdict::Page:
    case HttpVerdict::NonHtml:
    case HttpVerdict::NotHttp:
      break;
  }
  return SkipReason::NonHtml;
}

enum class Format { Unknown, Warc, Arc };

}  // namespace

// The record loop: step() reads one record (or the damage before one), and
// a page it finds waits in pending_ until next() hands it on.
class ArchiveReader::Impl {
 public:
  Impl(ArchiveStream stream, const ArchiveOptions& options) : s_(std::move(stream)), options_(options) {}

  // After an error finished_ is set, so every later call returns an empty optional rather than
  // retrying.
  Result<std::optional<ArchivePage>> next() {
    while (!pending_ && !finished_) {
      if (Status st = step(); !st.ok()) {
        finished_ = true;
        return st.error();
      }
    }
    // Moving out of an optional leaves it engaged, so pending_ is reset explicitly or the same
    // page would be handed on again.
    std::optional<ArchivePage> page = std::move(pending_);
    pending_.reset();
    return page;
  }

  const ArchiveReport& report() const { return report_; }

 private:
  // fill(6) asks for just enough bytes to see "WARC/" and a digit. An empty window with no break
  // reason is the true end; after a break the break is noted as damage, the stream resumes past it
  // and resync looks for the next record.
  Status step() {
    skip_line_ends();
    std::string_view w = s_.fill(6);
    if (w.empty()) {
      if (s_.break_reason().empty()) return finish();
      if (Status st = on_break(); !st.ok()) return st;
      if (!s_.resume()) return finish();
      return resync();
    }
    if (format_ == Format::Unknown) {
      // Decided by the first record; past damage at the start, by the
      // first record found after it.
      if (is_warc_start(w)) {
        format_ = Format::Warc;
      } else if (s_.fill(11).substr(0, 11) == "filedesc://" || is_arc_start(s_.fill(SCAN_STEP), 0)) {
        format_ = Format::Arc;
      } else {
        return Error("not a WARC or ARC file");
      }
    }
    return format_ == Format::Warc ? warc_record() : arc_record();
  }

  Status finish() {
    finished_ = true;
    return {};
  }

 private:
  // Every damage is noted in the report; only strict mode turns it into an error that ends the
  // read.
  Status damage(uint64_t offset, std::string reason) {
    report_.damage.push_back({offset, reason});
    if (options_.strict) return Error("damaged archive at offset " + std::to_string(offset) + ": " + reason);
    return {};
  }

  // A break met while searching for a record after earlier damage is part
  // of that damage, not a new one.
  Status on_break() {
    if (resyncing_) return {};
    return damage(s_.break_offset(), s_.break_reason());
  }

  // Loops because a whole window may be CR and LF bytes; it stops at the first other byte or when
  // no data is left.
  void skip_line_ends() {
    while (true) {
      std::string_view w = s_.fill(1);
      size_t n = 0;
      while (n < w.size() && (w[n] == '\r' || w[n] == '\n')) ++n;
      s_.consume(n);
      if (n < w.size() || w.empty()) return;
    }
  }

  // A header only counts when its line ends in '\n' within `w`, so a line cut by the window end is
  // not taken as a record start.
  static bool is_arc_start(std::string_view w, size_t at) {
    size_t nl = w.find('\n', at);
    if (nl == std::string_view::npos) return false;
    std::string_view url;
    uint64_t length = 0;
    return parse_arc_header(w.substr(at, nl - at), &url, &length);
  }

  // While the format is Unknown either kind of start counts; once fixed, only that format's start
  // does.
  bool is_record_start(std::string_view w, size_t at) const {
    if (format_ != Format::Arc && is_warc_start(w.substr(at))) return true;
    return format_ != Format::Warc && is_arc_start(w, at);
  }

  // Drops bytes up to the next line that starts a record, across breaks.
  Status resync() {
    resyncing_ = true;
    bool first = true;  // the byte at the current position may start a record
    while (true) {
      std::string_view w = s_.fill(SCAN_STEP);
      for (size_t i = 0; i < w.size(); ++i) {
        // Only line starts are tried: a byte after '\n', or byte 0 of the first window, where the
        // caller's position may itself start a record.
        if (!(first && i == 0) && (i == 0 || w[i - 1] != '\n')) continue;
        // With fewer than six bytes left and more data to come, scanning stops so the next fill
        // can show the whole "WARC/" prefix.
        if (i + 6 > w.size() && !s_.exhausted()) break;
        if (is_record_start(w, i)) {
          s_.consume(i);
          resyncing_ = false;
          return {};
        }
      }
      // Keep a partial line start for the next round unless nothing more comes.
      size_t keep = 0;
      // The bytes after the last newline are held back for the next round, unless they exceed 4096
      // or the stream has nothing more.
      if (!s_.exhausted()) {
        size_t nl = w.rfind('\n');
        keep = nl == std::string_view::npos ? 0 : w.size() - nl - 1;
        if (keep > 4096) keep = 0;
      }
      s_.consume(w.size() - keep);
      first = false;
      // An empty, exhausted window ends the search, except after a break that can be resumed,
      // where the first byte past the break is tried again.
      if (s_.exhausted() && s_.window().empty()) {
        if (s_.break_reason().empty() || !s_.resume()) return {};
        first = true;
      }
    }
  }

  // The length of the header block from the current position, through its
  // empty line; 0 when there is none within max_header_bytes or the data.
  size_t header_length(std::string* problem) {
    size_t scanned = 0;
    while (true) {
      std::string_view w = s_.fill(scanned + SCAN_STEP);
      // Resumes one byte before the earlier window end, so a '\n' seen there is paired again with
      // the bytes that have arrived since.
      for (size_t nl = w.find('\n', scanned ? scanned - 1 : 0); nl != std::string_view::npos;
           nl = w.find('\n', nl + 1)) {
        size_t next = nl + 1;
        if (next < w.size() && w[next] == '\r') ++next;
        if (next < w.size() && w[next] == '\n') {
          if (next + 1 > options_.max_header_bytes) break;
          return next + 1;
        }
      }
      if (w.size() > options_.max_header_bytes) {
        *problem = "record header longer than " + std::to_string(options_.max_header_bytes) + " bytes";
        return 0;
      }
      if (s_.exhausted()) {
        *problem = stream_problem("record header is cut short");
        return 0;
      }
      scanned = w.size();
    }
  }

  // A skipped record counts once in records and once under its reason, keeping records equal to
  // pages plus all skips.
  void skip_reason(SkipReason r) {
    ++report_.records;
    ++report_.skipped[static_cast<size_t>(r)];
  }

  // Drops a block that is not read; damage when the data ends first.
  Status skip_block(uint64_t length, uint64_t offset) {
    // skip reports how many bytes it actually dropped; fewer than asked means the data ran out.
    uint64_t dropped = s_.skip(length);
    if (dropped < length) return cut_short(offset, dropped, length);
    return {};
  }

  // What ended the data early: the stream's break, which is then reported
  // as this damage and not again, or else `otherwise`.
  std::string stream_problem(std::string otherwise) {
    if (s_.break_reason().empty()) return otherwise;
    resyncing_ = true;
    return s_.break_reason();
  }

  Status cut_short(uint64_t offset, uint64_t got, uint64_t length) {
    std::string why = stream_problem("the data ends");
    // Example reason: "record is cut short (100 of 500 bytes): the data ends".
    return damage(offset, "record is cut short (" + std::to_string(got) + " of " + std::to_string(length) +
                              " bytes): " + why);
  }

  Status response_block(std::string_view url, uint64_t length, uint64_t offset) {
    // An oversized block is skipped without being filled into memory.
    if (length > options_.max_record_bytes) {
      skip_reason(SkipReason::TooLarge);
      return skip_block(length, offset);
    }
    std::string_view block = s_.fill(static_cast<size_t>(length));
    bool truncated = block.size() < length;
    // Outside strict mode cut_short succeeds and the partial block is still parsed, giving a page
    // marked truncated.
    if (truncated) {
      if (Status st = cut_short(offset, block.size(), length); !st.ok()) return st;
    } else {
      // fill may return more than asked; the view is cut to the record's own length.
      block = block.substr(0, static_cast<size_t>(length));
    }
    HttpResponse http = read_http_response(block, options_.max_body_bytes);
    if (http.verdict != HttpVerdict::Page) {
      skip_reason(reason_for_verdict(http.verdict));
      s_.consume(block.size());
      return {};
    }
    ArchivePage page;
    page.url.assign(url);
    page.encoding = sniff_encoding(http.body(), http.content_type);
    auto html = decode_as(http.body(), page.encoding);
    // The block is consumed before the decode result is checked, so a decoding error leaves the
    // stream past the record.
    s_.consume(block.size());
    if (!html.ok()) return html.error();
    page.html = std::move(html).value();
    page.offset = offset;
    page.truncated = truncated;
    ++report_.records;
    ++report_.pages;
    pending_ = std::move(page);
    return {};
  }

  Status warc_record() {
    const uint64_t offset = s_.file_offset();
    std::string problem;
    // The header is only measured when the window starts with "WARC/" and a digit; otherwise
    // head_len stays 0.
    size_t head_len = is_warc_start(s_.window()) ? header_length(&problem) : 0;
    if (head_len == 0) {
      if (problem.empty()) problem = "no record at this offset";
      if (Status st = damage(offset, problem); !st.ok()) return st;
      // Dropping one byte stops resync from matching the same start at byte 0 again; on an empty
      // window nothing is dropped.
      s_.consume(std::min<size_t>(1, s_.window().size()));
      return resync();
    }
    std::string_view head = s_.window().substr(0, head_len);
    std::string_view type, uri, content_type;
    uint64_t length = 0;
    bool has_length = false;
    // Starts after the first line (the version line); a field repeated later overwrites the
    // earlier value.
    for (size_t pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
      size_t nl = head.find('\n', pos + 1);
      std::string_view line = head.substr(pos + 1, nl - pos - 1);
      pos = nl;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (iequals(name, "warc-type")) {
        type = value;
      } else if (iequals(name, "content-length")) {
        has_length = parse_length(value, &length);
      } else if (iequals(name, "warc-target-uri")) {
        uri = value;
      } else if (iequals(name, "content-type")) {
        content_type = value;
      }
    }
    if (!has_length) {
      // Dropping the five "WARC/" bytes keeps resync from finding this same header again.
      s_.consume(5);
      if (Status st = damage(offset, "record header without a valid Content-Length"); !st.ok()) return st;
      return resync();
    }
    // WARC 1.1 drafts wrote the URI in angle brackets, and some tools kept them.
    if (uri.size() >= 2 && uri.front() == '<' && uri.back() == '>') uri = uri.substr(1, uri.size() - 2);
    // Copied because the consume on the next line may let the window's bytes be replaced.
    std::string url(uri);  // the header bytes go when the window moves on
    s_.consume(head_len);
    if (!iequals(type, "response")) {
      skip_reason(reason_for_type(type));
      return skip_block(length, offset);
    }
    if (istarts_with(url, "dns:") || istarts_with(content_type, "text/dns")) {
      skip_reason(SkipReason::Dns);
      return skip_block(length, offset);
    }
    return response_block(url, length, offset);
  }

  Status arc_record() {
    const uint64_t offset = s_.file_offset();
    std::string_view w = s_.fill(SCAN_STEP);
    size_t nl = w.find('\n');
    std::string_view url_view;
    uint64_t length = 0;
    if (nl == std::string_view::npos || !parse_arc_header(w.substr(0, nl), &url_view, &length)) {
      if (Status st = damage(offset, "no record at this offset"); !st.ok()) return st;
      s_.consume(std::min<size_t>(1, w.size()));
      return resync();
    }
    std::string url(url_view);
    s_.consume(nl + 1);
    // The ARC file's opening filedesc record is counted as warcinfo.
    if (istarts_with(url, "filedesc:")) {
      skip_reason(SkipReason::Warcinfo);
      return skip_block(length, offset);
    }
    if (istarts_with(url, "dns:")) {
      skip_reason(SkipReason::Dns);
      return skip_block(length, offset);
    }
    return response_block(url, length, offset);
  }

  ArchiveStream s_;
  const ArchiveOptions options_;
  ArchiveReport report_;
  // Holds at most one page, set by response_block and emptied by next.
  std::optional<ArchivePage> pending_;
  Format format_ = Format::Unknown;
  // True from damage that starts a search until resync finds a record start.
  bool resyncing_ = false;
  bool finished_ = false;
};

std::string_view skip_reason_name(SkipReason reason) {
  // Listed in SkipReason's declaration order, so the enum value indexes its name.
  static constexpr std::string_view NAMES[SKIP_REASON_COUNT] = {
      "request",  "metadata",     "warcinfo",      "resource",  "conversion",       "dns",         "revisit",
      "redirect", "error status", "non-HTML body", "too large", "undecodable body", "other record"};
  return NAMES[static_cast<size_t>(reason)];
}

bool is_archive_name(std::string_view path) {
  for (std::string_view ext : {".warc", ".warc.gz", ".arc", ".arc.gz"})
    if (path.size() > ext.size() && iequals(path.substr(path.size() - ext.size()), ext)) return true;
  return false;
}

bool looks_like_archive(const std::string& path) {
  auto stream = ArchiveStream::open(path);
  if (!stream.ok()) return false;
  const std::string_view head = stream.value().fill(16);
  return is_warc_start(head) || head.substr(0, 11) == "filedesc://";
}

Result<ArchiveReader> ArchiveReader::open(const std::string& path, const ArchiveOptions& options) {
  auto stream = ArchiveStream::open(path);
  if (!stream.ok()) return stream.error();
  ArchiveReader reader;
  reader.impl_ = std::make_unique<Impl>(std::move(stream).value(), options);
  return reader;
}

// Private and used only by open, so a reader is only reached with impl_ set.
ArchiveReader::ArchiveReader() = default;
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<std::optional<ArchivePage>> ArchiveReader::next() { return impl_->next(); }

const ArchiveReport& ArchiveReader::report() const { return impl_->report(); }

Status read_archive(const std::string& path, const ArchiveOptions& options,
                    const std::function<Status(ArchivePage&&)>& on_page, ArchiveReport* report) {
  VYR_CHECK(report != nullptr, "read_archive needs a report");
  *report = ArchiveReport{};
  auto reader = ArchiveReader::open(path, options);
  if (!reader.ok()) return reader.error();
  while (true) {
    auto page = reader->next();
    *report = reader->report();
    if (!page.ok()) return page.error();
    if (!page->has_value()) return {};
    // An error from on_page is returned unchanged and nothing more is read.
    if (Status st = on_page(std::move(**page)); !st.ok()) return st;
  }
}

}  // namespace vyr::archive
