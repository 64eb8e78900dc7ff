#pragma once

// The peer store "peers.nesk": one table "peers", key the peer's endpoint id
// text (byte for byte, never normalised), value the Peer record below passed
// through the store's value cipher.
//
// Peer record, compact record encoding, nothing around it:
//   endpoint_id: text | nickname: option<text> | authorized: bool | paired_at: u64
// e.g. 64-char id, no nickname, authorised, second 300:
//   40 <64 id bytes> 00 01 AC 02   (69 bytes)
// Bytes after paired_at are ignored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/cipher.hpp"
#include "core/protocol/record.hpp"
#include "core/store/notes/store_files.hpp"
#include "db/db.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

struct Peer {
  std::string endpoint_id;              // 64 lower-case hex characters as pairing writes it
  std::optional<std::string> nickname;  // a normalised name, or none
  bool authorized = false;              // may sync
  std::uint64_t paired_at = 0;          // Unix seconds

  std::vector<std::uint8_t> encode() const;
  static RecordResult<Peer> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Peer&, const Peer&) = default;
};

// A handle of the open peer database and the store's cipher cell; copies share
// both. Every operation is one transaction of its own; the store keeps no cache.
class PeerStore {
 public:
  // Creates `data_dir` when missing (0700) and opens or creates "peers.nesk" in it.
  // An emptied or cut-short "peers.nesk" is refused by the note store's open,
  // which comes first (store::refuse_lost_store_files); one a first start
  // left unfinished is made again (store::open_store_file, which applies `wrap`).
  static Result<PeerStore> open(const std::filesystem::path& data_dir, CipherCell cell, const store::BackendWrap& wrap = {});

  void set_cipher(std::optional<StoreCipher> cipher) const;
  // Seals every plain value, then (when it sealed any) zeroes the free pages
  // that still hold them; the number sealed.
  Result<std::uint64_t> migrate_plaintext() const;

  // None when no record has that key (or the table was never written).
  Result<std::optional<Peer>> get(std::string_view endpoint_id) const;
  // Every readable record, ascending by endpoint_id. A record that does not
  // decrypt or decode is skipped with a WARN naming its key.
  Result<std::vector<Peer>> list() const;
  // Stores the record under its endpoint_id, replacing an earlier one.
  Result<void> put(const Peer& peer) const;
  // Whether a record was there.
  Result<bool> remove(std::string_view endpoint_id) const;

  const CipherCell& cipher_cell() const { return cell_; }
  const std::shared_ptr<db::Database>& database() const { return db_; }

 private:
  PeerStore(std::shared_ptr<db::Database> db, CipherCell cell) : db_(std::move(db)), cell_(std::move(cell)) {}
  std::shared_ptr<db::Database> db_;  // "peers.nesk"
  CipherCell cell_;                   // shared with the sync engine
};

}  // namespace vael::core
