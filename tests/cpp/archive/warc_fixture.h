// Small archives written inside the tests: records, gzip members, files.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"

namespace vyr::archive::testing {

// One gzip member (or a raw deflate / zlib stream by window_bits) of `data`.
inline std::string compress(std::string_view data, int window_bits = 16 + MAX_WBITS) {
  // Compression level 6, memLevel 8; by zlib's window_bits convention the default 16 + MAX_WBITS
  // writes a gzip wrapper, 15 a zlib wrapper and -15 raw deflate.
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // deflateBound plus 32 bytes of slack lets one Z_FINISH call write the whole stream, and the
  // string is then cut back by what avail_out left unused.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Each header line in headers must already end in CRLF; the CRLF added here is the blank line that
// ends the header block.
inline std::string http_response(std::string_view status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// html_response("x") gives "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nx".
inline std::string html_response(std::string_view body, std::string_view content_type = "text/html") {
  return http_response("200 OK", "Content-Type: " + std::string(content_type) + "\r\n", body);
}

// Every record gets the same fixed record ID and date; the target URI line is left out for an
// empty uri, and only response and request records get an application/http content type.
inline std::string warc_record(std::string_view type, std::string_view uri, std::string_view block,
                               std::string_view version = "1.0") {
  std::string r = "WARC/" + std::string(version) + "\r\nWARC-Type: " + std::string(type) +
                  "\r\nWARC-Record-ID: <urn:uuid:0>\r\nWARC-Date: 2024-05-01T00:00:00Z\r\n";
  if (!uri.empty()) r += "WARC-Target-URI: " + std::string(uri) + "\r\n";
  if (type == "response" || type == "request")
    r += std::string("Content-Type: application/http; msgtype=") + std::string(type) + "\r\n";
  // Content-Length counts the block's bytes: a 10-byte block gives "Content-Length: 10", and the
  // two CRLFs after the block end the record.
  r += "Content-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  r += block;
  r += "\r\n\r\n";
  return r;
}

// A temporary file removed when the object goes.
class TempFile {
 public:
  // mkstemp fills in the XXXXXX and creates the file; the loop repeats write until every byte is
  // out, since one call may write fewer.
  explicit TempFile(std::string_view bytes) {
    char name[] = "/tmp/vyr_archive_test_XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    path_ = name;
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // Not copyable, so only one object ever unlinks a given path.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ReadResult {
  Status status;
  ArchiveReport report;
  std::vector<ArchivePage> pages;
};

// The callback keeps every page and returns a default Status, and the report is filled through its
// pointer.
inline ReadResult read_all(const std::string& path, ArchiveOptions options = {}) {
  ReadResult r;
  r.status = read_archive(
      path, options,
      [&](ArchivePage&& p) {
        r.pages.push_back(std::move(p));
        return Status{};
      },
      &r.report);
  return r;
}

// Adds up the skip counters of all reasons.
inline uint64_t skipped_total(const ArchiveReport& r) {
  uint64_t n = 0;
  for (uint64_t c : r.skipped) n += c;
  return n;
}

}  // namespace vyr::archive::testing
