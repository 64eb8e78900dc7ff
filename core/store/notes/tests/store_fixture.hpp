/*
 * Gives note store tests an open store in a temporary directory, together with ways to plant and
 * read rows beneath its public calls. TestNote writes its generation into its own snapshot, so
 * stored bytes can be predicted exactly, and kGenOf reads it back for store calls that need a
 * stored note's generation. The fixture's save and load go through the store, while the put and
 * set helpers write to the same database directly.
 */
#pragma once

// A note store in a private directory, with a minimal stand-in for the note
// document: its snapshot is "G<gen>\n<body>".

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>

#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "core/testing/support.hpp"

namespace vael::core::testing {

class TestNote final : public StoredNote {
 public:
  TestNote(NoteId id, std::int64_t gen = 0, std::string body = {}) : id_(id), gen_(gen), body_(std::move(body)) {}
  static TestNote from_snapshot(NoteId id, ByteView snapshot) {
    std::string s(snapshot.begin(), snapshot.end());
    auto nl = s.find('\n');
    std::int64_t gen = 0;
    // Parses from after the "G" up to the newline, sign included, so "G-4\nabc" gives -4 and the
    // body "abc". The newline must be present, as export_snapshot writes it.
    std::from_chars(s.data() + 1, s.data() + nl, gen);
    return TestNote(id, gen, s.substr(nl + 1));
  }
  NoteId note_id() const override { return id_; }
  std::int64_t generation() const override { return gen_; }
  void assign_generation(std::int64_t gen) override { gen_ = gen; }
  Result<Bytes> export_snapshot() override {
    auto s = "G" + std::to_string(gen_) + "\n" + body_;
    return Bytes(s.begin(), s.end());
  }
  std::string& body() { return body_; }

 private:
  NoteId id_;
  std::int64_t gen_;
  std::string body_;
};

inline const SnapshotGeneration kGenOf = [](const NoteId& id, ByteView snapshot) -> Result<std::int64_t> {
  return TestNote::from_snapshot(id, snapshot).generation();
};

// The first byte decides the sort order; the last tells apart ids that share it.
inline NoteId id_of(std::uint8_t first, std::uint8_t last = 0) {
  NoteId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

inline StorageKey test_key(std::uint8_t fill) {
  StorageKey k;
  k.bytes.fill(fill);
  return k;
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct StoreFixture : ::testing::Test {
  // The order of these members matters: the store's initialiser uses dir and cell, and the store
  // is destroyed before them.
  TempDir dir;
  CipherCell cell;
  NoteStore store = NoteStore::open(dir.path / "data", cell).value();

  // Writes raw stored bytes (no cipher involved) into a table.
  void put_raw(const db::TableSpec& spec, ByteView key, ByteView value) {
    auto w = store.database()->begin_write().value();
    {
      auto t = w->open_table(spec).value();
      ASSERT_TRUE(t.insert(key, value).has_value());
    }
    ASSERT_TRUE(w->commit().has_value());
  }
  std::optional<Bytes> get_raw(const db::TableSpec& spec, ByteView key) {
    auto raw = store_detail::read_raw(*store.database(), spec, key, "open", "get").value();
    return raw.stored;
  }
  // Encrypts through the store's own cell, so the value has the form the store expects to read.
  void set_deleted_generation(const NoteId& id, std::uint64_t gen) {
    Bytes v;
    store_detail::put_u64_be(v, gen);
    put_raw(store_detail::kGenerationsTable, id.bytes, store::encrypt_value(cell, v));
  }
  void put_tombstone_value(const NoteId& id, Bytes value) {
    put_raw(store_detail::kTombstonesTable, id.bytes, store::encrypt_value(cell, value));
  }
  // Sixteen bytes, big-endian: ts first, then gen.
  static Bytes tomb_bytes(std::uint64_t ts, std::uint64_t gen) {
    Bytes v;
    store_detail::put_u64_be(v, ts);
    store_detail::put_u64_be(v, gen);
    return v;
  }
  // Takes the note by reference, so the caller sees an assigned generation.
  void save(TestNote& note) {
    auto guard = store.lock_note(note.note_id());
    auto r = store.save_note(note, guard);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::optional<TestNote> load(const NoteId& id) {
    auto snap = store.load_snapshot(id).value();
    if (!snap) return std::nullopt;
    return TestNote::from_snapshot(id, *snap);
  }
};

}  // namespace vael::core::testing
