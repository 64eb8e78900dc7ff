#pragma once

// The key-value store interface of the engine. Keys and values are shared
// byte strings in unsigned lexicographic order. The empty value is the
// deletion marker; the empty key is never stored.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "crdt/kv_store/block_iter.hpp"
#include "crdt/kv_store/shared_bytes.hpp"

namespace vael::crdt {

// An ordered stream of (key, value) pairs, readable from both ends; each
// pair comes out once whatever the interleaving. It reads its store in
// place: the store must outlive it and stay unmodified meanwhile.
class KvIterator {
 public:
  virtual ~KvIterator() = default;
  virtual std::optional<KvPair> next() = 0;
  virtual std::optional<KvPair> next_back() = 0;
};

class KvStore;

// A store behind its lock; the engine reaches every store through one.
struct KvStoreHandle {
  std::mutex mutex;
  std::unique_ptr<KvStore> store;
};
using SharedKvStore = std::shared_ptr<KvStoreHandle>;

class KvStore {
 public:
  virtual ~KvStore() = default;

  // The visible value, or none (absent, deleted, or the empty key).
  virtual std::optional<SharedBytes> get(std::span<const std::uint8_t> key) const = 0;
  // An empty key is ignored; an empty value records a deletion.
  virtual void set(std::span<const std::uint8_t> key, SharedBytes value) = 0;
  // Writes `value` when the visible value equals `expected` byte for byte,
  // or when there is none and `expected` is none.
  virtual bool compare_and_swap(std::span<const std::uint8_t> key, std::optional<SharedBytes> expected,
                                SharedBytes value) = 0;
  // The value visible before; records a deletion marker (not for the empty key).
  virtual std::optional<SharedBytes> remove(std::span<const std::uint8_t> key) = 0;
  virtual bool contains_key(std::span<const std::uint8_t> key) const = 0;
  // Visible pairs within the bounds, deletion markers skipped. REQUIRES:
  // start does not lie after end (if it does, the stream is empty).
  virtual std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const = 0;
  // Number of visible entries (a full scan).
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // Bytes held: memory-table keys and values plus every table's bytes.
  virtual std::size_t size() const = 0;
  // Folds everything into one table and returns its bytes (empty when there
  // is nothing to write, the store then unchanged). Fails, leaving the store
  // unchanged, when a key is longer than 65,535 bytes or the table would
  // pass 4 GiB.
  [[nodiscard]] virtual std::expected<SharedBytes, std::string> export_all() = 0;
  // Lays a table over the present content. Both forms verify the table's
  // structure, its meta checksum and every block checksum: imported bytes
  // come from disk or from peers. Failures leave the store unchanged.
  [[nodiscard]] virtual std::expected<void, std::string> import_all(SharedBytes bytes) = 0;
  virtual std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) = 0;
  // An independent copy behind a new handle.
  virtual SharedKvStore clone_store() const = 0;
  virtual std::string debug() const = 0;
};

}  // namespace vael::crdt
