#pragma once

// Checks shared by the tests of diagnostic forms.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt::testing {

// Keeps every piece written; the `fail_at`-th write (counted from 1) fails,
// 0 never fails.
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(int fail_at = 0) : fail_at_(fail_at) {}
  bool write(std::string_view piece) override {
    ++calls;
    if (calls == fail_at_) return false;
    pieces.emplace_back(piece);
    return true;
  }
  int calls = 0;                    // writes attempted, the failing one included
  std::vector<std::string> pieces;  // writes that went through

 private:
  int fail_at_;
};

// Fails each write of `v`'s form in turn: the form must report the failure,
// attempt nothing after it and leave the pieces before it as written.
template <class T>
void expect_stops_at_every_failing_write(const T& v, FmtOptions options = {}) {
  RecordingSink whole;
  {
    Formatter f(whole, options);
    ASSERT_TRUE(detail::fmt_member(f, v));
  }
  ASSERT_GT(whole.calls, 1);
  for (int n = 1; n <= whole.calls; ++n) {
    RecordingSink sink(n);
    Formatter f(sink, options);
    EXPECT_FALSE(detail::fmt_member(f, v)) << "write " << n;
    EXPECT_EQ(sink.calls, n) << "written on after the failing write " << n;
    EXPECT_EQ(sink.pieces, std::vector<std::string>(whole.pieces.begin(), whole.pieces.begin() + (n - 1)))
        << "write " << n;
  }
}

}  // namespace vael::crdt::testing
