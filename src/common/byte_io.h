// Little-endian byte writing and reading for the engine's own index files
// ("gin.bin", "search.bin").
//
// Writers go through a ByteSink so that a record can be written to memory
// (tests, size checks) or to a file through a fixed buffer. Readers take a
// ByteCursor over bytes already in memory; running out of bytes throws
// IoError("failed to fill whole buffer"), so a reader never looks past the
// end of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/file.h"

namespace morvane {

// Where a writer puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Throws IoError when the bytes cannot be written.
  virtual void write(const void* data, std::size_t len) = 0;
};

// A ByteSink that collects into a string.
class StringSink : public ByteSink {
 public:
  void write(const void* data, std::size_t len) override {
    bytes_.append(static_cast<const char*>(data), len);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A ByteSink over a file with an 8 KiB buffer; flush() writes what is held.
class FileSink : public ByteSink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  void write(const void* data, std::size_t len) override;
  void flush();

 private:
  File& file_;
  char buf_[8192];
  std::size_t used_ = 0;
};

void put_u8(ByteSink& out, std::uint8_t v);
void put_u16(ByteSink& out, std::uint16_t v);
void put_u32(ByteSink& out, std::uint32_t v);
void put_u64(ByteSink& out, std::uint64_t v);

// Reads fixed-width little-endian fields from a byte slice.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::span<const std::uint8_t> take(std::uint64_t len);
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace morvane
