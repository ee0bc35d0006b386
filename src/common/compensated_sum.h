// A running sum of doubles that carries the rounding error of each addition
// (Neumaier's variant of Kahan summation).
#pragma once

#include <cmath>

namespace morvane {

// SUM and AVG read rows in whatever order the plan produced them: member
// order on a scan, key order through an index, walk order in a graph. A
// plain running sum rounds differently in each order (0.1 + 0.1 + 0.1 + 1 + 1
// is 2.3000000000000003 one way and 2.3 another); carrying the lost low bits
// gives the correctly rounded total in practically every case, so each road
// answers alike.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::isfinite(t)) {
      carry_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
    }
    sum_ = t;
  }
  // Once the running sum overflows, the carry no longer means anything.
  double value() const { return std::isfinite(sum_) ? sum_ + carry_ : sum_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

}  // namespace morvane
