#include "core/src/store/mod/migrate.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::core::store {

namespace {
constexpr const char* kTarget = "vael_core::store";
}

Result<std::uint64_t> migrate_table_values(db::WriteTransaction& txn, const db::TableSpec& spec,
                                           const StoreCipher& cipher) {
  auto table = txn.open_table(spec);
  if (!table) return std::unexpected(error_from(table.error(), fmt::format("open {} table for migration", spec.name)));

  // Plain entries are copied aside first: the table is not changed while it is iterated.
  std::vector<std::pair<Bytes, Bytes>> plain;
  std::uint64_t already_encrypted = 0;
  {
    auto it = table->iter();
    if (!it) return std::unexpected(error_from(it.error(), fmt::format("iterate {} table for migration", spec.name)));
    for (;;) {
      auto entry = it->next();
      if (!entry) return std::unexpected(error_from(entry.error(), fmt::format("read {} entry for migration", spec.name)));
      if (!*entry) break;
      auto value = (*entry)->value();
      if (is_envelope(value)) {
        ++already_encrypted;
        continue;
      }
      auto key = (*entry)->key();
      plain.emplace_back(Bytes(key.begin(), key.end()), plain_value_of(value));
    }
  }

  for (auto& [key, plaintext] : plain) {
    auto sealed = cipher.encrypt(plaintext);
    crypto::wipe(plaintext);
    if (auto r = table->insert(key, sealed); !r)
      return std::unexpected(error_from(r.error(), fmt::format("rewrite {} value encrypted", spec.name)));
  }
  VAEL_INFO(kTarget, "migrated table values", {"table", spec.name}, {"migrated", plain.size()},
            {"already_encrypted", already_encrypted});
  return plain.size();
}

}  // namespace vael::core::store
