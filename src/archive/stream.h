// An archive file as one stream of bytes: the file itself when it is not
// compressed, else the contents of its gzip members one after another
// (detected by the magic bytes, not the name). Records are read from a
// window over this stream that is refilled on demand, so memory is bounded by
// the largest request made of fill(), not by the file.
//
// Members are inflated whole by libdeflate when they fit a bounded buffer
// (the common case of one member per record, about twice zlib's speed), and
// streamed through zlib otherwise: a member holding many records or a large
// record, and any member libdeflate refuses, so that a damaged member still
// yields the bytes before its damage.
//
// Damage (a truncated or garbled member, bytes between members that are not
// gzip, a read error) puts the stream at a break: what came before stays in
// the window, nothing more comes until resume() has searched the file for the
// next gzip member. A plain file has no breaks but its end.
//
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

struct libdeflate_decompressor;
struct z_stream_s;

namespace vyr::archive {

class ArchiveStream {
 public:
  // Fails with the OS error when the file cannot be opened or read.
  static Result<ArchiveStream> open(const std::string& path);

  ArchiveStream(ArchiveStream&&) noexcept;
  ArchiveStream& operator=(ArchiveStream&&) noexcept;
  ~ArchiveStream();

  bool compressed() const { return gzip_; }

  // The bytes from the current position, at least `n` of them unless the
  // data ends or breaks first. The view lives until the next non-const call.
  std::string_view fill(size_t n);
  std::string_view window() const { return {out_.get() + out_begin_, out_end_ - out_begin_}; }
  void consume(size_t n);
  // Drops `n` bytes from the current position without keeping them; returns
  // how many were dropped (fewer at the end of the data or at a break).
  uint64_t skip(uint64_t n);

  // The current position in the stream, and the file offset its byte came
  // from: itself in a plain file, else the offset of its gzip member.
  uint64_t position() const { return position_; }
  uint64_t file_offset() const;

  // True once the window holds all there is before a break or the end.
  bool exhausted() const { return state_ == State::End || state_ == State::Break; }
  // The damage that stopped the stream, with the file offset of the member
  // where it is; empty at the end of the data or while data flows.
  const std::string& break_reason() const { return break_reason_; }
  uint64_t break_offset() const { return break_offset_; }
  // After a break: drops the window and continues at the next offset past the
  // damaged member that holds gzip magic bytes. False when none is left.
  bool resume();

 private:
  enum class State { Plain, Between, InMember, Break, End };
  ArchiveStream() = default;
  void release();
  void produce(size_t want);
  void produce_plain(size_t want);
  void start_member();
  void inflate_streaming(size_t want);
  void set_break(std::string reason, uint64_t offset);
  bool refill_input();
  void reserve_out(size_t room);
  void note_member(uint64_t file_offset);

  int fd_ = -1;
  bool gzip_ = false;
  State state_ = State::Plain;
  // Compressed input: in_[in_begin_, in_end_) holds file bytes from in_base_ + in_begin_.
  std::unique_ptr<unsigned char[]> in_;
  size_t in_cap_ = 0, in_begin_ = 0, in_end_ = 0;
  uint64_t in_base_ = 0;
  bool in_eof_ = false;
  // The window: out_[out_begin_, out_end_) are stream bytes from position_.
  std::unique_ptr<char[]> out_;
  size_t out_cap_ = 0, out_begin_ = 0, out_end_ = 0;
  uint64_t position_ = 0;
  // Stream position where each member still in the window begins, and its
  // file offset.
  std::deque<std::pair<uint64_t, uint64_t>> members_;
  uint64_t member_offset_ = 0;  // file offset of the member being inflated
  std::string break_reason_;
  uint64_t break_offset_ = 0;
  libdeflate_decompressor* whole_ = nullptr;
  z_stream_s* z_ = nullptr;
};

}  // namespace vyr::archive
