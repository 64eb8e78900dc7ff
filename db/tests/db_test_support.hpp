#pragma once

// Helpers for database tests: temporary directories, small key/value
// workloads and reading whole tables back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
// The tests look behind the front door: pages, trees and the write transaction.
#include "db/page_store/page_manager.hpp"
#include "db/transaction_impl.hpp"
#include "platform/testing/temp_dir.hpp"

namespace vael::db::testing {

inline Bytes B(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string S(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

using vael::testing::TempDir;

// A memory file that leaves its bytes in `*image` when it is released.
class ImageBackend : public MemoryBackend {
 public:
  explicit ImageBackend(std::vector<uint8_t>* image) : image_(image) { bytes() = *image; }
  ~ImageBackend() override { *image_ = bytes(); }

 private:
  std::vector<uint8_t>* image_;
};

inline const TableSpec kNotes{"notes", TableSpec::Key::Bytes};
inline const TableSpec kMeta{"meta", TableSpec::Key::Str};

using Content = std::map<std::string, std::string>;

inline Content read_all(const Database& db, const TableSpec& spec = kNotes) {
  Content out;
  auto r = db.begin_read();
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  auto t = r->open_table(spec);
  if (!t) {
    EXPECT_EQ(t.error().kind(), TableError::Kind::TableDoesNotExist) << t.error().message();
    return out;
  }
  auto it = t->iter();
  EXPECT_TRUE(it.has_value());
  while (it) {
    auto e = it->next();
    EXPECT_TRUE(e.has_value());
    if (!e || !*e) break;
    out[S((*e)->key())] = S((*e)->value());
  }
  return out;
}

// One write transaction applying `changes` (empty value: remove).
inline std::expected<void, std::string> apply(const Database& db, const Content& changes,
                                              const TableSpec& spec = kNotes) {
  auto w = db.begin_write();
  if (!w) return std::unexpected(w.error().message());
  {
    auto t = (*w)->open_table(spec);
    if (!t) return std::unexpected(t.error().message());
    for (auto& [k, v] : changes) {
      auto r = v.empty() ? t->remove(B(k)) : t->insert(B(k), B(v));
      if (!r) return std::unexpected(r.error().message());
    }
  }
  auto c = (*w)->commit();
  if (!c) return std::unexpected(c.error().message());
  return {};
}

}  // namespace vael::db::testing
