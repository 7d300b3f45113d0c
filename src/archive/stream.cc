/*
 * Presents an archive file as one byte stream: open() checks the first two bytes for the gzip
 * magic and then either reads the file as it is or inflates its gzip members one after another.
 * fill() and skip() call produce(), which acts on state_: Plain reads the file, Between inflates
 * one whole member with libdeflate or hands it to zlib (InMember), and InMember returns to Between
 * when zlib reaches the member's end. Compressed input and decoded output each sit in a buffer
 * that is compacted by memmove before it grows. members_ links stream positions to member file
 * offsets for file_offset(), and consume() prunes it. A Break stops all output until resume()
 * finds the next member.
 */
#include "archive/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libdeflate.h>
#include <zlib.h>

namespace vyr::archive {
namespace {

// Compressed input is read in blocks of IN_CAPACITY and topped up whenever
// less than REFILL_BELOW is left at a member boundary, so every member up to
// REFILL_BELOW compressed is whole in the buffer when libdeflate is given it.
constexpr size_t IN_CAPACITY = 4 << 20;
constexpr size_t REFILL_BELOW = 1 << 20;
// libdeflate inflates a member whole into the free part of the window, up to
// this much; a member that inflates to more is streamed through zlib.
constexpr size_t WHOLE_MEMBER_MAX = 8 << 20;
// OUT_INITIAL is the window's first capacity. STREAM_STEP is the least free room reserved before
// each read or zlib step, and the largest amount skip() asks produce() for at a time.
constexpr size_t OUT_INITIAL = 2 << 20;
constexpr size_t STREAM_STEP = 256 << 10;

std::string os_message(int err) { return Error::os(err).message(); }

}  // namespace

Result<ArchiveStream> ArchiveStream::open(const std::string& path) {
  ArchiveStream s;
  s.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd_ < 0) return Error::os(errno).context("open " + path);
  unsigned char magic[2] = {0, 0};
  ssize_t got = ::pread(s.fd_, magic, 2, 0);
  if (got < 0) return Error::os(errno).context("read " + path);
  // A file shorter than two bytes, including an empty one, is read as plain.
  s.gzip_ = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  s.state_ = s.gzip_ ? State::Between : State::Plain;
  s.out_.reset(new char[OUT_INITIAL]);
  s.out_cap_ = OUT_INITIAL;
  if (s.gzip_) {
    s.in_.reset(new unsigned char[IN_CAPACITY]);
    s.in_cap_ = IN_CAPACITY;
    s.whole_ = libdeflate_alloc_decompressor();
    s.z_ = new z_stream{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer. On this early return, s is
    // destroyed and release() frees whatever was already set up.
    if (!s.whole_ || inflateInit2(s.z_, 16 + MAX_WBITS) != Z_OK) return Error("cannot set up gzip inflaters");
  }
  return s;
}

// The members start from their defaults (fd_ -1, null inflaters), so the release() inside the
// assignment frees nothing.
ArchiveStream::ArchiveStream(ArchiveStream&& o) noexcept { *this = std::move(o); }

ArchiveStream& ArchiveStream::operator=(ArchiveStream&& o) noexcept {
  if (this == &o) return *this;
  release();
  // The exchanges leave the source holding no descriptor or inflater, so its destructor releases
  // nothing a second time.
  fd_ = std::exchange(o.fd_, -1);
  gzip_ = o.gzip_;
  state_ = o.state_;
  in_ = std::move(o.in_);
  in_cap_ = o.in_cap_;
  in_begin_ = o.in_begin_;
  in_end_ = o.in_end_;
  in_base_ = o.in_base_;
  in_eof_ = o.in_eof_;
  out_ = std::move(o.out_);
  out_cap_ = o.out_cap_;
  out_begin_ = o.out_begin_;
  out_end_ = o.out_end_;
  position_ = o.position_;
  members_ = std::move(o.members_);
  member_offset_ = o.member_offset_;
  break_reason_ = std::move(o.break_reason_);
  break_offset_ = o.break_offset_;
  whole_ = std::exchange(o.whole_, nullptr);
  z_ = std::exchange(o.z_, nullptr);
  return *this;
}

ArchiveStream::~ArchiveStream() { release(); }

void ArchiveStream::release() {
  if (z_) {
    inflateEnd(z_);
    delete z_;
    z_ = nullptr;
  }
  if (whole_) libdeflate_free_decompressor(std::exchange(whole_, nullptr));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

uint64_t ArchiveStream::file_offset() const {
  if (!gzip_) return position_;
  // Keeps the last member that starts at or before position_. With members_ {(0,100),(5000,900)}
  // and position 6000, this gives 900. With members_ empty, it gives member_offset_.
  uint64_t off = members_.empty() ? member_offset_ : members_.front().second;
  for (const auto& [start, file_off] : members_) {
    if (start > position_) break;
    off = file_off;
  }
  return off;
}

std::string_view ArchiveStream::fill(size_t n) {
  while (out_end_ - out_begin_ < n && !exhausted()) produce(n);
  return window();
}

void ArchiveStream::consume(size_t n) {
  out_begin_ += n;
  position_ += n;
  // Emptying the window resets both indices, so the next reserve_out() has nothing to move.
  if (out_begin_ == out_end_) out_begin_ = out_end_ = 0;
  while (members_.size() >= 2 && members_[1].first <= position_) members_.pop_front();
}

uint64_t ArchiveStream::skip(uint64_t n) {
  uint64_t dropped = 0;
  while (dropped < n) {
    size_t avail = out_end_ - out_begin_;
    if (avail > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(avail, n - dropped));
      consume(take);
      dropped += take;
      continue;
    }
    if (exhausted()) break;
    if (state_ == State::Plain) {
      // Nothing is buffered, so the file position is the stream position.
      struct stat st;
      // If fstat fails, size equals position_, so step becomes 0 and the stream ends.
      uint64_t size = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : position_;
      uint64_t step = std::min<uint64_t>(n - dropped, size > position_ ? size - position_ : 0);
      if (step == 0) {
        state_ = State::End;
        break;
      }
      ::lseek(fd_, static_cast<off_t>(position_ + step), SEEK_SET);
      position_ += step;
      dropped += step;
      continue;
    }
    // Gzip bytes cannot be passed over without inflating them; the loop then drops whatever lands
    // in the window.
    produce(static_cast<size_t>(std::min<uint64_t>(n - dropped, STREAM_STEP)));
  }
  return dropped;
}

void ArchiveStream::produce(size_t want) {
  switch (state_) {
    case State::Plain:
      produce_plain(want);
      break;
    case State::Between:
      start_member();
      break;
    case State::InMember:
      inflate_streaming(want);
      break;
    case State::Break:
    case State::End:
      break;
  }
}

void ArchiveStream::reserve_out(size_t room) {
  if (out_cap_ - out_end_ >= room) return;
  size_t live = out_end_ - out_begin_;
  if (out_begin_ > 0) {
    std::memmove(out_.get(), out_.get() + out_begin_, live);
    out_begin_ = 0;
    out_end_ = live;
    if (out_cap_ - out_end_ >= room) return;
  }
  size_t cap = std::max(out_cap_ * 2, live + room);
  std::unique_ptr<char[]> bigger(new char[cap]);
  std::memcpy(bigger.get(), out_.get(), live);
  out_ = std::move(bigger);
  out_cap_ = cap;
}

void ArchiveStream::produce_plain(size_t want) {
  size_t live = out_end_ - out_begin_;
  // want - min(want, live) is the shortfall without unsigned underflow. For want 10 and live 4, it
  // is 6, raised to STREAM_STEP.
  reserve_out(std::max(want - std::min(want, live), STREAM_STEP));
  ssize_t got = ::read(fd_, out_.get() + out_end_, out_cap_ - out_end_);
  if (got < 0) {
    // An interrupted read leaves the state unchanged, and the fill loop calls again.
    if (errno == EINTR) return;
    set_break("read error: " + os_message(errno), position_ + live);
    return;
  }
  if (got == 0) state_ = State::End;
  out_end_ += static_cast<size_t>(got);
}

// Moves the unread tail to the front and advances in_base_ by what was dropped, so in_base_ +
// index still gives a file offset. It then reads until the buffer is full or the input ends, and
// returns whether any byte was added.
bool ArchiveStream::refill_input() {
  if (in_eof_) return false;
  size_t live = in_end_ - in_begin_;
  std::memmove(in_.get(), in_.get() + in_begin_, live);
  in_base_ += in_begin_;
  in_begin_ = 0;
  in_end_ = live;
  bool added = false;
  while (in_end_ < in_cap_) {
    ssize_t got = ::read(fd_, in_.get() + in_end_, in_cap_ - in_end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // a read error ends the input as the end of file does
      in_eof_ = true;
      break;
    }
    in_end_ += static_cast<size_t>(got);
    added = true;
  }
  return added;
}

void ArchiveStream::note_member(uint64_t file_offset) {
  // The member's bytes will begin just past the window's end, which is stream position position_ +
  // live.
  members_.emplace_back(position_ + (out_end_ - out_begin_), file_offset);
}

void ArchiveStream::set_break(std::string reason, uint64_t offset) {
  state_ = State::Break;
  break_reason_ = std::move(reason);
  break_offset_ = offset;
}

void ArchiveStream::start_member() {
  // Topping up below REFILL_BELOW keeps every member up to that size whole in the buffer for
  // libdeflate.
  if (in_end_ - in_begin_ < REFILL_BELOW) refill_input();
  const size_t avail = in_end_ - in_begin_;
  if (avail == 0) {
    state_ = State::End;
    return;
  }
  const unsigned char* in = in_.get() + in_begin_;
  if (avail < 2 || in[0] != 0x1f || in[1] != 0x8b) {
    // Writers that pad a file to a block size pad with zeros: not damage.
    const unsigned char* nonzero = std::find_if(in, in + avail, [](unsigned char c) { return c != 0; });
    if (nonzero == in + avail) {
      // When more file remains, the state stays Between, and the next call refills and looks
      // again.
      in_begin_ = in_end_;
      if (in_eof_) state_ = State::End;
      return;
    }
    // The offset given is where the non-gzip bytes begin, not their first nonzero byte.
    set_break("bytes between gzip members are not gzip", in_base_ + in_begin_);
    return;
  }
  member_offset_ = in_base_ + in_begin_;
  // Guesses four times the buffered compressed bytes, at least 256 KiB and at most
  // WHOLE_MEMBER_MAX. For example, 4 MiB buffered becomes 16 MiB, capped at 8 MiB.
  reserve_out(std::min(std::max<size_t>(avail * 4, 256 << 10), WHOLE_MEMBER_MAX));
  size_t room = std::min(out_cap_ - out_end_, WHOLE_MEMBER_MAX);
  size_t in_used = 0, out_used = 0;
  libdeflate_result rc =
      libdeflate_gzip_decompress_ex(whole_, in, avail, out_.get() + out_end_, room, &in_used, &out_used);
  if (rc == LIBDEFLATE_SUCCESS) {
    note_member(member_offset_);
    out_end_ += out_used;
    in_begin_ += in_used;
    return;
  }
  // Too large for the window, or not whole in the input, or damaged: zlib
  // streams it and tells which.
  note_member(member_offset_);
  inflateReset2(z_, 16 + MAX_WBITS);
  state_ = State::InMember;
}

void ArchiveStream::inflate_streaming(size_t want) {
  size_t live = out_end_ - out_begin_;
  reserve_out(std::max(want - std::min(want, live), STREAM_STEP));
  while (true) {
    // Input is refilled only once it is used up. No new bytes means the file ended inside the
    // member.
    if (in_begin_ == in_end_ && !refill_input()) {
      set_break("gzip member is truncated", member_offset_);
      return;
    }
    z_->next_in = in_.get() + in_begin_;
    z_->avail_in = static_cast<uInt>(in_end_ - in_begin_);
    z_->next_out = reinterpret_cast<Bytef*>(out_.get() + out_end_);
    // avail_out is a 32-bit uInt, so larger free room is capped.
    z_->avail_out = static_cast<uInt>(std::min<size_t>(out_cap_ - out_end_, UINT32_MAX));
    const size_t room = z_->avail_out;
    int rc = inflate(z_, Z_NO_FLUSH);
    in_begin_ = in_end_ - z_->avail_in;
    const size_t produced = room - z_->avail_out;
    out_end_ += produced;
    if (rc == Z_STREAM_END) {
      // Whatever follows the member's end, whether the next member, zero padding or other bytes,
      // is judged by start_member().
      state_ = State::Between;
      return;
    }
    // Z_BUF_ERROR means no progress was possible with these buffers, not damage. The loop refills
    // and tries again.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      set_break(std::string("gzip member is garbled: ") + (z_->msg ? z_->msg : "bad data"), member_offset_);
      return;
    }
    // Z_OK with no output, for example after reading only a header, feeds more input.
    if (produced > 0) return;
  }
}

bool ArchiveStream::resume() {
  if (state_ != State::Break || !gzip_) return false;
  out_begin_ = out_end_ = 0;
  members_.clear();
  break_reason_.clear();
  // The search begins one byte past the damaged member's offset. position_ is left as it was, so
  // the dropped window bytes are not counted in it.
  const uint64_t from = break_offset_ + 1;
  if (from >= in_base_ && from <= in_base_ + in_end_) {
    in_begin_ = static_cast<size_t>(from - in_base_);
  } else {
    if (::lseek(fd_, static_cast<off_t>(from), SEEK_SET) < 0) {
      state_ = State::End;
      return false;
    }
    in_base_ = from;
    in_begin_ = in_end_ = 0;
    in_eof_ = false;
  }
  while (true) {
    const unsigned char* p = in_.get();
    for (size_t i = in_begin_; i + 3 <= in_end_; ++i) {
      // Matches the gzip magic followed by the deflate method byte.
      if (p[i] == 0x1f && p[i + 1] == 0x8b && p[i + 2] == 0x08) {
        in_begin_ = i;
        state_ = State::Between;
        return true;
      }
    }
    // Keeps the last two bytes, so a match split across a refill is still found once
    // refill_input() moves them to the front.
    in_begin_ = in_end_ >= 2 ? std::max(in_begin_, in_end_ - 2) : in_begin_;
    if (!refill_input()) {
      state_ = State::End;
      return false;
    }
  }
}

}  // namespace vyr::archive
