/*
 * Builds listing tags afresh from the store's last commit, without a lock, and keeps the skipped
 * notes by command under one, so a new search replaces those of the search before.
 */
#include "app/listing_tags.hpp"

#include <fmt/format.h>

#include <functional>
#include <random>

namespace vael::app {

ListingTags::ListingTags() {
  std::random_device random;
  // One 32-bit draw fills the high half and another the low one.
  nonce_ = (std::uint64_t(random()) << 32) ^ random();
}

std::optional<std::string> ListingTags::tag(const core::NoteStore& store, std::string_view query) const {
  auto read = store.database()->begin_read();
  if (!read || !read->id()) return std::nullopt;
  const bool sealed = store.cipher_cell().get().has_value();
  // With nonce 0x1f, commit 7 and no cipher, a tag starts "000000000000001f.7.p.".
  return fmt::format("{:016x}.{}.{}.{:x}", nonce_, read->id()->value, sealed ? 's' : 'p',
                     std::hash<std::string_view>{}(query));
}

void ListingTags::set_skipped(std::string_view command, std::vector<SkippedNote> skipped) {
  std::lock_guard g(lock_);
  auto it = skipped_.find(command);
  if (it == skipped_.end()) skipped_.emplace(std::string(command), std::move(skipped));
  else it->second = std::move(skipped);
}

std::vector<SkippedNote> ListingTags::skipped(std::string_view command) const {
  std::lock_guard g(lock_);
  auto it = skipped_.find(command);
  return it == skipped_.end() ? std::vector<SkippedNote>{} : it->second;
}

}  // namespace vael::app
