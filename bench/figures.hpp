#pragma once

// Figures a benchmark gathers by name over its runs; its main prints their
// medians, and each figure over the peer's measured in the same run.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vael::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class Figures {
 public:
  // Names are padded to `width`, medians printed with `precision` decimals.
  Figures(int width, int precision) : width_(width), precision_(precision) {}

  std::vector<double>& operator[](const std::string& name) { return values_[name]; }

  void print_medians() const {
    std::printf("\nmedians\n");
    for (const auto& [name, values] : values_) std::printf("  %-*s %10.*f\n", width_, name.c_str(), precision_, median(values));
  }

  // a's median over b's; nothing when either is missing or b's is 0.
  void print_ratio(const std::string& a, const std::string& b, const std::string& peer = "peer") const {
    auto x = values_.find(a), y = values_.find(b);
    if (x == values_.end() || y == values_.end() || median(y->second) == 0) return;
    std::printf("  %-*s %10.2f\n", width_, (a + " / " + peer).c_str(), median(x->second) / median(y->second));
  }

 private:
  int width_, precision_;
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace vael::bench
