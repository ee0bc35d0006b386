#include "storage/zstd_util.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>

namespace morvane::storage {
namespace {

// Contexts are reused per thread: creating one costs more than compressing a
// small payload.
struct CCtxHolder {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~CCtxHolder() { ZSTD_freeCCtx(ctx); }
};
struct DCtxHolder {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtxHolder() { ZSTD_freeDCtx(ctx); }
};

ZSTD_CCtx* cctx() {
  thread_local CCtxHolder holder;
  return holder.ctx;
}
ZSTD_DCtx* dctx() {
  thread_local DCtxHolder holder;
  return holder.ctx;
}

constexpr size_t kFirstChunk = 64 * 1024;

}  // namespace

bool zstd_compress_append(std::string_view src, std::string& out) {
  ZSTD_CCtx* c = cctx();
  if (c == nullptr) return false;
  const size_t old = out.size();
  out.resize(old + ZSTD_compressBound(src.size()));
  const size_t n = ZSTD_compressCCtx(c, out.data() + old, out.size() - old, src.data(), src.size(), kZstdLevel);
  if (ZSTD_isError(n)) {
    out.resize(old);
    return false;
  }
  out.resize(old + n);
  return true;
}

std::optional<std::string> zstd_decompress_capped(std::string_view src, size_t cap) {
  ZSTD_DCtx* d = dctx();
  if (d == nullptr || src.empty()) return std::nullopt;
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > cap) return std::nullopt;
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  // The decoder reserves its window from the frame header before decoding
  // anything. Content of at most `cap` bytes never needs a window larger than
  // the next power of two (the one-shot writer sizes it to the content), so
  // a header that claims more is refused instead of being reserved.
  int window_log = 10;  // the format's smallest window
  while (window_log < 31 && (size_t{1} << window_log) < cap) ++window_log;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, window_log))) return std::nullopt;

  // Start from the declared size, but never more than a chunk: the header is
  // only a claim until the data behind it has been decoded.
  size_t first = declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared) : kFirstChunk;
  first = std::min({first, cap, kFirstChunk});
  std::string out(first, '\0');
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t produced = 0;
  size_t last = 1;
  while (true) {
    if (produced == out.size()) {
      // Output full: with input left or data still buffered, grow up to the
      // cap. One spare byte past the cap detects content that is too large.
      if (out.size() > cap) return std::nullopt;
      const size_t limit = cap < SIZE_MAX ? cap + 1 : cap;
      if (out.size() >= limit) return std::nullopt;
      const size_t grow = std::max<size_t>(out.size(), 4096);
      out.resize(limit - out.size() > grow ? out.size() + grow : limit);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    produced = ob.pos;
    if (produced > cap) return std::nullopt;
    if (in.pos == in.size && last == 0) break;
    // No input left, frame unfinished, and room left in the output: the
    // input was cut short.
    if (in.pos == in.size && produced < out.size()) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace morvane::storage
