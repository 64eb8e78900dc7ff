#pragma once

// The storage interface under the cached file, and its implementation over
// one open, exclusively locked file.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"

namespace vael::db {

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual std::string debug() const = 0;
  [[nodiscard]] virtual std::expected<uint64_t, IoError> len() const = 0;
  // Exactly `len` bytes or an error.
  [[nodiscard]] virtual std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const = 0;
  // Fills all of `out` from `offset`, or an error. The default goes through read().
  [[nodiscard]] virtual std::expected<void, IoError> read_into(uint64_t offset, MutBytes out) const;
  // True when reads may run on several threads at once (while nothing writes).
  virtual bool reads_concurrently() const { return false; }
  [[nodiscard]] virtual std::expected<void, IoError> set_len(uint64_t len) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> sync_data(bool eventual) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> write(uint64_t offset, Bytes data) = 0;
  // Writes `pieces` back to back from `offset`. The default makes one
  // write() per piece, in order, so a backend that cuts or fails at a write
  // sees each page on its own.
  [[nodiscard]] virtual std::expected<void, IoError> write_vectored(uint64_t offset, std::span<const Bytes> pieces);
};

// Owns `fd` (opened read-write, already flock'ed LOCK_EX|LOCK_NB by its
// creator); the destructor unlocks and closes it. Move-only by ownership.
class FileBackend final : public DatabaseBackend {
 public:
  explicit FileBackend(int fd) : fd_(fd) {}
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug() const override;
  [[nodiscard]] std::expected<uint64_t, IoError> len() const override;
  [[nodiscard]] std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override;
  [[nodiscard]] std::expected<void, IoError> read_into(uint64_t offset, MutBytes out) const override;
  bool reads_concurrently() const override { return true; }  // pread
  [[nodiscard]] std::expected<void, IoError> set_len(uint64_t len) override;
  [[nodiscard]] std::expected<void, IoError> sync_data(bool eventual) override;
  [[nodiscard]] std::expected<void, IoError> write(uint64_t offset, Bytes data) override;
  // One pwritev per up to IOV_MAX pieces.
  [[nodiscard]] std::expected<void, IoError> write_vectored(uint64_t offset, std::span<const Bytes> pieces) override;

 private:
  int fd_;
};

// A backend in memory, for tests and tools.
class MemoryBackend : public DatabaseBackend {
 public:
  std::string debug() const override { return "MemoryBackend"; }
  [[nodiscard]] std::expected<uint64_t, IoError> len() const override { return data_.size(); }
  [[nodiscard]] std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override;
  [[nodiscard]] std::expected<void, IoError> set_len(uint64_t len) override;
  [[nodiscard]] std::expected<void, IoError> sync_data(bool) override { return {}; }
  [[nodiscard]] std::expected<void, IoError> write(uint64_t offset, Bytes data) override;
  std::vector<uint8_t>& bytes() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace vael::db
