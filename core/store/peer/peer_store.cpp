/*
 * Keeps paired-peer records in a one-table key-value database. A write encodes the record to
 * compact bytes, seals them with the cipher in the shared cell when one is set, then inserts and
 * commits; a read opens the table, decrypts and decodes. Decoding depends on encoding field by
 * field, as the bytes carry no names or tags. To encrypt a store that already holds plain records,
 * set the cipher first and migrate afterwards, because the migration refuses to start without one.
 */
#include "core/store/peer/peer_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/store/notes/migrate.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::store::peer";
const db::TableSpec kPeersTable{"peers", db::TableSpec::Key::Str};

// Keys are the id's raw bytes with no case folding, so an id in upper case is a different key from
// the same id in lower case.
db::Bytes key_bytes(std::string_view id) { return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()}; }

// The stored value of one entry as a Peer; errors as get and list report them.
Result<Peer> read_record(const CipherCell& cell, db::Bytes stored) {
  auto plain = store::decrypt_value(cell, stored);
  if (!plain) return std::unexpected(plain.error());
  auto peer = Peer::decode(*plain);
  // Only decode failures gain this context line. A decryption failure passes through unchanged, so
  // a caller sees the cipher's own message, such as the one for a missing storage key.
  if (!peer) return std::unexpected(error_from(peer.error(), "deserialize peer record"));
  return std::move(*peer);
}

}  // namespace

std::vector<std::uint8_t> Peer::encode() const {
  // The order of these calls is the format. Swapping, inserting or retyping a field makes records
  // already on disk fail to decode or decode to wrong values, so decode must change in step.
  RecordWriter w;
  w.text(endpoint_id);
  w.option(nickname.has_value());
  if (nickname) w.text(*nickname);
  w.boolean(authorized);
  // Integers take seven bits per byte, lowest first, with the top bit meaning more follows: 300
  // leaves 44 (0x2C) with 2 above it, giving AC 02.
  w.u64(paired_at);
  return w.take();
}

RecordResult<Peer> Peer::decode(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  Peer p;
  auto id = r.text();
  if (!id) return std::unexpected(id.error());
  p.endpoint_id = std::move(*id);
  // The discriminant must be 0 or 1; a 2 here fails the whole record with BadOption rather than
  // reading as no nickname.
  auto has_nick = r.option();
  if (!has_nick) return std::unexpected(has_nick.error());
  if (*has_nick) {
    auto nick = r.text();
    if (!nick) return std::unexpected(nick.error());
    p.nickname = std::move(*nick);
  }
  auto authorized = r.boolean();
  if (!authorized) return std::unexpected(authorized.error());
  p.authorized = *authorized;
  auto at = r.u64();
  if (!at) return std::unexpected(at.error());
  p.paired_at = *at;
  // Nothing checks that the reader has reached the end, so a record with extra bytes appended
  // still decodes.
  return p;
}

Result<PeerStore> PeerStore::open(const std::filesystem::path& data_dir, CipherCell cell, const store::BackendWrap& wrap) {
  // An emptied or cut-short file has been refused by the note store's open,
  // which comes first: a notes file made afresh would count as use here.
  if (auto made = files::create_private_dir(data_dir); !made) return std::unexpected(made.error());
  const auto path = data_dir / kPeersFile;
  auto db = store::open_store_file(data_dir, kPeersFile, fmt::format("open peers database at {}", path.string()), wrap);
  if (!db) return std::unexpected(std::move(db.error()));
  VAEL_INFO(kTarget, "opened peer store", {"path", path.string()});
  return PeerStore(std::move(*db), std::move(cell));
}

// Const because it changes the shared slot, not this handle. Stored values are untouched: plain
// ones stay plain until migrate_plaintext runs, and after clearing the cipher sealed ones fail in
// get and are skipped by list.
void PeerStore::set_cipher(std::optional<StoreCipher> cipher) const {
  VAEL_INFO(kTarget, "peer store cipher updated", {"encrypted", cipher.has_value()});
  cell_.set(std::move(cipher));
}

Result<std::uint64_t> PeerStore::migrate_plaintext() const {
  auto cipher = cell_.get();
  // Checked before the transaction begins, so a store without a cipher fails without taking the
  // write slot.
  if (!cipher) return std::unexpected(Error("cannot migrate plaintext values without a storage cipher"));
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn for migration"));
  auto migrated = store::migrate_table_values(**txn, kPeersTable, *cipher);
  if (!migrated) return std::unexpected(migrated.error());
  // The mark is committed together with the sealed values, so if the process stops between the
  // commit and the erasure, the file still records that an erasure is owed.
  if (*migrated > 0)
    if (auto m = store::mark_plaintext_erase_pending(**txn); !m) return std::unexpected(std::move(m.error()));
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit plaintext migration"));
  txn->reset();  // the erasure takes the write slot itself
  // Reached whatever the count. If a run seals its values but fails here, the next run counts 0
  // and still comes to this call.
  if (auto e = store::erase_replaced_plaintext(*db_); !e) return std::unexpected(std::move(e.error()));
  VAEL_INFO(kTarget, "plaintext value migration complete (peer store)", {"migrated", *migrated});
  return *migrated;
}

Result<std::optional<Peer>> PeerStore::get(std::string_view endpoint_id) const {
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kPeersTable);
  if (!table) {
    // A read transaction does not create the table, so on a fresh store its absence is normal and
    // means no peers, not an error.
    if (table.error().kind() == db::TableError::Kind::TableDoesNotExist) {
      VAEL_DEBUG(kTarget, "peers table does not exist yet", {"endpoint_id", endpoint_id});
      return std::optional<Peer>{};
    }
    return std::unexpected(error_from(table.error(), "open peers table"));
  }
  auto value = table->get(key_bytes(endpoint_id));
  if (!value) return std::unexpected(error_from(value.error(), "get peer record"));
  // Two layers: the outer result reports a failed read, the inner optional a key that is absent.
  if (!*value) {
    VAEL_DEBUG(kTarget, "peer record not found", {"endpoint_id", endpoint_id});
    return std::optional<Peer>{};
  }
  auto peer = read_record(cell_, (*value)->value());
  if (!peer) return std::unexpected(peer.error());
  VAEL_DEBUG(kTarget, "loaded peer record", {"endpoint_id", endpoint_id});
  return std::optional<Peer>(std::move(*peer));
}

Result<std::vector<Peer>> PeerStore::list() const {
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kPeersTable);
  if (!table) {
    if (table.error().kind() == db::TableError::Kind::TableDoesNotExist) return std::vector<Peer>{};
    return std::unexpected(error_from(table.error(), "open peers table"));
  }
  auto it = table->iter();
  if (!it) return std::unexpected(error_from(it.error(), "iterate peers table"));
  std::vector<Peer> peers;
  for (;;) {
    auto entry = it->next();
    // A database fault ends the whole listing with an error, whereas a fault in one record's
    // content below costs only that record.
    if (!entry) return std::unexpected(error_from(entry.error(), "read peers table entry"));
    if (!*entry) break;
    auto peer = read_record(cell_, (*entry)->value());
    if (!peer) {
      // One unreadable record must not hide every other peer from sync and the devices screen.
      const auto key = (*entry)->key();
      VAEL_WARN(kTarget, "skipping unreadable peer record",
                {"endpoint_id", std::string_view(reinterpret_cast<const char*>(key.data()), key.size())},
                {"error", peer.error().message()});
      continue;
    }
    peers.push_back(std::move(*peer));
  }
  // Order comes from the id inside each record, not from the table key. put keeps the two equal;
  // should they differ, records with equal ids stay in table order.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const Peer& a, const Peer& b) { return a.endpoint_id < b.endpoint_id; });
  VAEL_DEBUG(kTarget, "listed peer records", {"count", peers.size()});
  return peers;
}

Result<void> PeerStore::put(const Peer& peer) const {
  // Encoded and sealed before the write transaction begins, so that work does not hold the write
  // slot. With no cipher set the value is stored plain, and migrate_plaintext can seal it later.
  const auto sealed = store::encrypt_value(cell_, peer.encode());
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  {
    // The inner scope ends the table handle before the commit below.
    auto table = (*txn)->open_table(kPeersTable);
    if (!table) return std::unexpected(error_from(table.error(), "open peers table"));
    if (auto r = table->insert(key_bytes(peer.endpoint_id), sealed); !r)
      return std::unexpected(error_from(r.error(), "insert peer record"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit peer insert"));
  VAEL_INFO(kTarget, "stored peer record", {"endpoint_id", peer.endpoint_id}, {"authorized", peer.authorized});
  return {};
}

Result<bool> PeerStore::remove(std::string_view endpoint_id) const {
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  // Declared outside the scope so the answer outlives the table handle and the removed value, both
  // gone before the commit.
  bool removed = false;
  {
    auto table = (*txn)->open_table(kPeersTable);
    if (!table) return std::unexpected(error_from(table.error(), "open peers table"));
    auto r = table->remove(key_bytes(endpoint_id));
    if (!r) return std::unexpected(error_from(r.error(), "remove peer record"));
    // A missing id is not an error: the inner optional is empty, the transaction still commits,
    // and the caller gets false.
    removed = r->has_value();
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit peer removal"));
  VAEL_INFO(kTarget, "removed peer record", {"endpoint_id", endpoint_id}, {"removed", removed});
  return removed;
}

}  // namespace vael::core
