/*
 * Integers become little-endian bytes by shifting, so the host's byte order does not matter.
 * FileSink gathers small writes, and its user must call flush() at the end because no destructor
 * does. Each ByteCursor read goes through take(), which checks the bounds and advances the
 * position.
 */
#include "common/byte_io.h"

#include <cstring>

#include "common/errors.h"

namespace morvane {

void FileSink::write(const void* data, std::size_t len) {
  if (len == 0) return;  // an empty vector's data() may be null
  const char* p = static_cast<const char*>(data);
  if (used_ + len > sizeof(buf_)) {
    // Held bytes go first to keep call order: with 8190 held, 4 more cause a flush, then wait in
    // the emptied buffer.
    flush();
    if (len >= sizeof(buf_)) {
      file_.write_all(p, len);
      return;
    }
  }
  std::memcpy(buf_ + used_, p, len);
  used_ += len;
}

void FileSink::flush() {
  if (used_ > 0) file_.write_all(buf_, used_);
  used_ = 0;
}

namespace {

template <typename T>
void put_le(ByteSink& out, T v) {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.write(b, sizeof(T));
}

template <typename T>
T get_le(std::span<const std::uint8_t> b) {
  T v = 0;
  // From the top byte down: {0x34, 0x12} gives 0x12, then 0x1234.
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  return v;
}

}  // namespace

void put_u8(ByteSink& out, std::uint8_t v) { out.write(&v, 1); }
void put_u16(ByteSink& out, std::uint16_t v) { put_le(out, v); }
void put_u32(ByteSink& out, std::uint32_t v) { put_le(out, v); }
void put_u64(ByteSink& out, std::uint64_t v) { put_le(out, v); }

std::uint8_t ByteCursor::u8() { return take(1)[0]; }
std::uint16_t ByteCursor::u16() { return get_le<std::uint16_t>(take(2)); }
std::uint32_t ByteCursor::u32() { return get_le<std::uint32_t>(take(4)); }
std::uint64_t ByteCursor::u64() { return get_le<std::uint64_t>(take(8)); }

std::span<const std::uint8_t> ByteCursor::take(std::uint64_t len) {
  // Comparing with remaining() avoids a sum that a huge len could overflow.
  if (len > remaining()) throw IoError("failed to fill whole buffer");
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return out;
}

}  // namespace morvane
