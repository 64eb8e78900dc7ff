#include "app/engine_start.hpp"

#include "core/src/crypto/storage_key.hpp"
#include "platform/log/log.hpp"

namespace vael::app {

namespace {
constexpr const char* kTarget = "vael_app_lib";
}

asio::awaitable<Result<EngineHandle>> start_engine(std::filesystem::path dir) {
  core::CipherCell cell;
  auto notes = core::NoteStore::open(dir, cell);
  if (!notes) co_return std::unexpected(std::move(notes.error()));
  auto peers = core::PeerStore::open(dir, cell);
  if (!peers) co_return std::unexpected(std::move(peers.error()));

  auto key = core::load_storage_key(dir);
  if (!key) co_return std::unexpected(std::move(key.error()).context("load storage key"));
  bool encrypted = key->key.has_value();
  if (encrypted) {
    cell.set(core::StoreCipher(*key->key));
    auto sealed = notes->migrate_plaintext();
    if (!sealed) co_return std::unexpected(std::move(sealed.error()).context("encrypt plaintext notes"));
    auto sealed_peers = peers->migrate_plaintext();
    if (!sealed_peers) co_return std::unexpected(std::move(sealed_peers.error()).context("encrypt plaintext peers"));
    VAEL_INFO(kTarget, "storage key active", {"sealed", *sealed + *sealed_peers});
  }
  co_return std::make_shared<const EngineStores>(
      EngineStores{std::move(dir), std::move(*notes), std::move(*peers), encrypted});
}

}  // namespace vael::app
