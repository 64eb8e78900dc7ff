#include "platform/testing/log_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vael::testing {

namespace {

log::Filter parsed(std::string_view filter) {
  auto f = log::Filter::parse(filter);
  if (!f) {
    std::fprintf(stderr, "not a log filter: %.*s\n", int(filter.size()), filter.data());
    std::abort();
  }
  return *f;
}

}  // namespace

LogCapture::LogCapture() : LogCapture(std::string_view("trace")) {}

LogCapture::LogCapture(std::string_view filter) : LogCapture(parsed(filter)) {}

LogCapture::LogCapture(log::Filter filter) {
  log::install(std::move(filter), false, [this](std::string_view line) {
    {
      std::lock_guard g(lock_);
      lines_.emplace_back(line);
    }
    logged_.notify_all();
  });
}

LogCapture::~LogCapture() { log::install(log::Filter::default_filter(), false); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard g(lock_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard g(lock_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

bool LogCapture::wait_for(std::initializer_list<std::string_view> parts, std::chrono::milliseconds limit) const {
  std::unique_lock g(lock_);
  std::size_t seen = 0;  // lines looked at
  return logged_.wait_for(g, limit, [&] {
    if (seen > lines_.size()) seen = 0;  // cleared meanwhile
    for (; seen < lines_.size(); ++seen) {
      bool all = true;
      for (auto p : parts) all = all && lines_[seen].find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard g(lock_);
  lines_.clear();
}

}  // namespace vael::testing
