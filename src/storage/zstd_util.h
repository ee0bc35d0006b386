// One-call zstd compression and capped decompression shared by the payload
// records and the mvbin string encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::storage {

inline constexpr int kZstdLevel = 3;

// Appends one zstd frame (level 3) of `src` to `out`; false on a compression
// error, in which case `out` is left as it was.
bool zstd_compress_append(std::string_view src, std::string& out);

// Decompresses `src`, which must hold whole zstd frames and nothing else,
// producing at most `cap` bytes. None on any error or when the content is
// larger than `cap`. Memory grows with the output actually produced, so a
// damaged frame header that claims a huge size reserves nothing.
std::optional<std::string> zstd_decompress_capped(std::string_view src, size_t cap);

}  // namespace morvane::storage
