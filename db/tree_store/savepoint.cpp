/*
 * Packs a Savepoint into one flat value and unpacks it again; decode checks the sizes against the
 * bytes present before it builds any record.
 */
#include "db/tree_store/savepoint.hpp"

namespace vael::db {

std::expected<Savepoint, StorageError> SerializedSavepoint::decode(Bytes b) {
  // The default argument is evaluated at each call of bad, so the error carries the location of
  // the check that failed.
  auto bad = [](const char* what, std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted(std::string("Stored savepoint is damaged: ") + what, where));
  };
  if (b.size() < kFixedSize) return bad("shorter than its header");
  if (b[0] != 2) return bad("unknown version");
  Savepoint s;
  s.version = 2;
  s.ephemeral = false;
  s.id = load_le64(b.data() + 1);
  s.transaction_id = TransactionId{load_le64(b.data() + 9)};
  std::optional<TreeRoot>* roots[3] = {&s.first, &s.second, &s.third};
  for (int i = 0; i < 3; ++i) {
    // A flag byte and 32 root bytes make 33, so the flags sit at 17, 50 and 83, and the last root
    // ends at 116, where the record count starts.
    size_t at = 17 + 33 * i;
    if (b[at] > 1) return bad("root flag");
    if (b[at] == 1) *roots[i] = TreeRoot::read(b.data() + at + 1);
  }
  uint64_t n = load_le32(b.data() + 116), g = load_le32(b.data() + 120);
  // Checked against the bytes present before anything is allocated.
  if (g != 0 && n > (b.size() - kFixedSize) / g) return bad("records beyond its end");
  // With 324 bytes and g = 90, n = 2 passes the division above (200 / 90 = 2) but fails here,
  // since 124 + 180 is not 324.
  if (kFixedSize + n * g != b.size()) return bad("length differs from its records");
  // Empty records take no bytes, so their count is bounded separately.
  if (g == 0 && n > (1u << 16)) return bad("too many empty records");
  s.records.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* p = b.data() + kFixedSize + i * g;
    s.records.emplace_back(p, p + g);
  }
  return s;
}

std::vector<uint8_t> SerializedSavepoint::encode(const Savepoint& s) {
  // The first record sets the size for all, so every record must have that length.
  size_t g = s.records.empty() ? 0 : s.records.front().size();
  std::vector<uint8_t> out(kFixedSize + s.records.size() * g, 0);
  out[0] = 2;
  store_le64(out.data() + 1, s.id);
  store_le64(out.data() + 9, s.transaction_id.value);
  const std::optional<TreeRoot>* roots[3] = {&s.first, &s.second, &s.third};
  for (int i = 0; i < 3; ++i) {
    size_t at = 17 + 33 * i;
    if (*roots[i]) {
      out[at] = 1;
      (*roots[i])->write(out.data() + at + 1);
    }
  }
  store_le32(out.data() + 116, static_cast<uint32_t>(s.records.size()));
  store_le32(out.data() + 120, static_cast<uint32_t>(g));
  for (size_t i = 0; i < s.records.size(); ++i) std::copy(s.records[i].begin(), s.records[i].end(), out.begin() + kFixedSize + i * g);
  return out;
}

}  // namespace vael::db
