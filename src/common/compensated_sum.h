// A sum of doubles and 64-bit integers that keeps every bit it has been
// given and rounds once, at the end: the total is the exact sum rounded to
// the nearest double.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace morvane {

// SUM and AVG read rows in whatever order the plan produced them: member
// order on a scan, key order through an index, walk order in a graph. A
// plain running sum rounds differently in each order (0.1 + 0.1 + 0.1 + 1 + 1
// is 2.3000000000000003 one way and 2.3 another), and so does a sum that
// carries only one correction term once values of far apart magnitudes cancel
// (1e300 - 1e300 + 1e16 + 1e16 + 2.5). Keeping the exact total makes the
// answer the same on every road.
//
// Most columns hold values whose bits all fit one window of 125 bits (a
// column of prices, of counts, of random numbers in [0, 100) down to 1e-4),
// and there the exact total is a 128-bit integer times a power of two: one
// shift and one integer addition per value. A value that does not fit moves
// the sum, exactly, to a list of non-overlapping partial sums (Shewchuk's
// method), which takes any doubles at a few additions per partial.
class CompensatedSum {
 public:
  CompensatedSum() = default;
  CompensatedSum(const CompensatedSum& o)
      : acc_(o.acc_), ints_(o.ints_), scale_(o.scale_),
        wide_(o.wide_ ? std::make_unique<WideSum>(*o.wide_) : nullptr) {}
  CompensatedSum& operator=(const CompensatedSum& o) {
    CompensatedSum t(o);
    *this = std::move(t);
    return *this;
  }
  CompensatedSum(CompensatedSum&&) noexcept = default;
  CompensatedSum& operator=(CompensatedSum&&) noexcept = default;

  void add(double x) {
    if (wide_) {
      wide_->add(x);
      return;
    }
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0 && (bits << 1) == 0) return;  // a zero of either sign
    // x = m * 2^e with m an integer below 2^53. Subnormals, infinities, nan
    // and values far from 1 go the wide way (their e is outside the window's
    // safe range).
    const int e = field - 1075;
    if (field == 0 || field == 0x7ff || e < kMinExp || e > kMaxExp) {
      widen();
      wide_->add(x);
      return;
    }
    const int64_t m = static_cast<int64_t>((bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52));
    if (acc_ == 0) {
      acc_ = (bits >> 63) ? -m : m;
      scale_ = e;
      return;
    }
    if (e < scale_) {
      // A finer value: move the total to the finer scale when it still fits.
      const int shift = scale_ - e;
      if (shift > kWindow - bit_length(acc_)) {
        widen();
        wide_->add(x);
        return;
      }
      acc_ = times_pow2(acc_, shift);
      scale_ = e;
    } else if (e - scale_ > kWindow - 53) {
      widen();
      wide_->add(x);
      return;
    }
    const __int128 v = times_pow2(m, e - scale_);
    acc_ += (bits >> 63) ? -v : v;
    // Kept below 2^kWindow, so the next addition (below 2^kWindow too)
    // cannot overflow 128 bits: the bits above the window are all copies of
    // the sign.
    const int64_t top = static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(acc_) >> 64)) >> (kWindow - 64);
    if (top != 0 && top != -1) widen();
  }

  // An integer of either 64-bit range, added exactly: integers beyond 2^53
  // are not rounded to a float first. Their own total cannot overflow (it
  // would take 2^63 of them).
  void add_integer(__int128 i) { ints_ += i; }

  // n copies of x, as exactly as n additions: x times each power of two
  // that makes up n, each product exact (a change of exponent alone) while x
  // is far enough from the largest double.
  void add_times(double x, uint64_t n) {
    if (n == 1) {
      add(x);
      return;
    }
    if (!(std::fabs(x) < 1e280)) {
      for (; n > 0; --n) add(x);
      return;
    }
    for (int k = 0; n > 0; ++k, n >>= 1)
      if (n & 1) add(std::ldexp(x, k));
  }

  // Everything `o` was given, added exactly: its window's pieces and its
  // partials join this total's partials.
  void merge(const CompensatedSum& o) {
    if (acc_ == 0 && !wide_) {  // nothing but integers here: take o's floats as they are
      const __int128 ints = ints_;
      *this = o;
      ints_ += ints;
      return;
    }
    ints_ += o.ints_;
    if (o.acc_ == 0 && !o.wide_) return;
    if (!wide_) widen();
    o.spill_into(*wide_);
    if (o.wide_) wide_->merge(*o.wide_);
  }

  // Zero shows as 0.0 whichever sign the rows' zeros had, as it did when
  // the sum started from 0.0.
  double value() const {
    if (ints_ == 0) {
      if (wide_) return wide_->value() + 0.0;
      if (acc_ == 0) return 0.0;
    }
    WideSum w = wide_ ? WideSum(*wide_) : WideSum();
    if (!wide_) spill_into(w);
    add_pieces(w, ints_, 0);
    return w.value() + 0.0;
  }

 private:
  static constexpr int kWindow = 125;
  // Every 53-bit piece of the window, times 2^scale_, is a normal double:
  // the pieces leave the window exactly.
  static constexpr int kMinExp = -1000;
  static constexpr int kMaxExp = 840;

  static int bit_length(__int128 a) {
    const unsigned __int128 u = a < 0 ? -static_cast<unsigned __int128>(a) : static_cast<unsigned __int128>(a);
    const auto hi = static_cast<uint64_t>(u >> 64);
    return hi ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<uint64_t>(u));
  }
  static __int128 times_pow2(__int128 a, int shift) {
    return static_cast<__int128>(static_cast<unsigned __int128>(a) << shift);
  }

  // Any doubles: non-overlapping partial sums, with values so large that two
  // of them could overflow a double kept apart, scaled down by a power of two
  // (which is exact), so an intermediate total beyond the range of doubles
  // does not lose the exact sum either.
  class WideSum {
   public:
    WideSum() = default;
    WideSum(const WideSum& o)
        : small_(o.small_), big_(o.big_ ? std::make_unique<Partials>(*o.big_) : nullptr), special_(o.special_) {}

    void add(double x) {
      if (!std::isfinite(x)) {
        special_ += x;  // inf or nan: the result is that, whatever the order
        return;
      }
      if (std::fabs(x) >= kBig) {
        if (!big_) big_ = std::make_unique<Partials>();
        big_->add(x * kDown);
        return;
      }
      small_.add(x);
    }

    void merge(const WideSum& o) {
      special_ += o.special_;
      for (uint32_t i = 0; i < o.small_.size(); ++i) small_.add(o.small_.at(i));
      if (o.big_) {
        if (!big_) big_ = std::make_unique<Partials>();
        for (uint32_t i = 0; i < o.big_->size(); ++i) big_->add(o.big_->at(i));
      }
    }

    double value() const {
      if (special_ != 0.0 || std::isnan(special_)) return special_;
      if (!big_) return small_.value();
      // The scaled part decides whether the total leaves the range of
      // doubles; when it does not, its partials come back to scale exactly
      // and join the small ones for the one final rounding.
      const double big = big_->value();
      if (!std::isfinite(big * kUp)) return big * kUp;
      Partials all = small_;
      for (uint32_t i = 0; i < big_->size(); ++i) {
        const double p = big_->at(i) * kUp;
        if (!std::isfinite(p)) return p;
        all.add(p);
      }
      // Adding the small part may still carry the total just past the
      // largest double; the total is then that infinity.
      const double r = all.value();
      return std::isnan(r) ? std::copysign(INFINITY, big) : r;
    }

   private:
    static constexpr double kBig = 0x1p+960;
    static constexpr double kDown = 0x1p-128;
    static constexpr double kUp = 0x1p+128;

    // Non-overlapping partial sums in increasing magnitude; their exact sum is
    // the exact sum of everything added.
    class Partials {
     public:
      Partials() = default;
      Partials(const Partials& o) : n_(o.n_), spill_(o.spill_) {
        for (uint32_t i = 0; i < kInline; ++i) inline_[i] = o.inline_[i];
      }
      Partials& operator=(const Partials& o) {
        Partials t(o);
        std::swap(n_, t.n_);
        std::swap(inline_, t.inline_);
        std::swap(spill_, t.spill_);
        return *this;
      }
      Partials(Partials&&) noexcept = default;
      Partials& operator=(Partials&&) noexcept = default;

      uint32_t size() const { return n_; }
      double at(uint32_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }

      void add(double x) {
        if (n_ < kInline) {
          // The common case: few partials, all inline. TwoSum needs no
          // comparison of magnitudes, and a zero low part is dropped by not
          // advancing over it, which keeps the loop free of branches.
          uint32_t kept = 0;
          for (uint32_t i = 0; i < n_; ++i) {
            const auto [hi, lo] = two_sum(x, inline_[i]);
            inline_[kept] = lo;
            kept += lo != 0.0;
            x = hi;
          }
          inline_[kept] = x;
          n_ = kept + 1;
          return;
        }
        uint32_t kept = 0;
        for (uint32_t i = 0; i < n_; ++i) {
          const auto [hi, lo] = two_sum(x, at(i));
          if (lo != 0.0) set(kept++, lo);
          x = hi;
        }
        set(kept++, x);
        n_ = kept;  // spill_ may keep stale entries beyond n_; they are never read
      }

      // The exact sum rounded to the nearest double (ties to even), as
      // Python's math.fsum gives it.
      double value() const {
        if (n_ == 0) return 0.0;
        uint32_t i = n_ - 1;
        double hi = at(i);
        double lo = 0.0;
        while (i > 0) {
          const double x = hi;
          const double y = at(--i);
          hi = x + y;
          lo = y - (hi - x);
          if (lo != 0.0) break;
        }
        // Rounding hi + lo may have landed exactly half-way; the next partial
        // (of the same sign as lo) says which way is nearest.
        if (i > 0 && ((lo < 0.0 && at(i - 1) < 0.0) || (lo > 0.0 && at(i - 1) > 0.0))) {
          const double y = lo * 2.0;
          const double x = hi + y;
          if (y == x - hi) hi = x;
        }
        return hi;
      }

     private:
      static constexpr uint32_t kInline = 4;

      // hi + lo == x + y exactly, hi the rounded sum (Knuth).
      static std::pair<double, double> two_sum(double x, double y) {
        const double hi = x + y;
        const double b = hi - x;
        return {hi, (x - (hi - b)) + (y - b)};
      }

      void set(uint32_t i, double v) {
        if (i < kInline) {
          inline_[i] = v;
          return;
        }
        if (i - kInline < spill_.size()) {
          spill_[i - kInline] = v;
        } else {
          spill_.push_back(v);
        }
      }

      uint32_t n_ = 0;
      double inline_[kInline] = {};
      std::vector<double> spill_;
    };

    Partials small_;
    std::unique_ptr<Partials> big_;
    double special_ = 0.0;
  };

  // a * 2^scale as exact doubles: 53-bit pieces times powers of two.
  static void add_pieces(WideSum& w, __int128 a, int scale) {
    const bool neg = a < 0;
    unsigned __int128 u = neg ? -static_cast<unsigned __int128>(a) : static_cast<unsigned __int128>(a);
    for (int at = scale; u != 0; at += 53, u >>= 53) {
      const double piece = std::ldexp(static_cast<double>(static_cast<uint64_t>(u) & ((uint64_t{1} << 53) - 1)), at);
      w.add(neg ? -piece : piece);
    }
  }
  void spill_into(WideSum& w) const { add_pieces(w, acc_, scale_); }
  void widen() {
    wide_ = std::make_unique<WideSum>();
    spill_into(*wide_);
    acc_ = 0;
  }

  __int128 acc_ = 0;  // the floats' total is acc_ * 2^scale_
  __int128 ints_ = 0;  // the integers' total
  int scale_ = 0;
  std::unique_ptr<WideSum> wide_;  // once set, it holds the whole total
};

}  // namespace morvane
