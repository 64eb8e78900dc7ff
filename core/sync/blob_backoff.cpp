/*
 * Remembers, under one mutex, which blobs a peer failed to supply and until when each such pair
 * rests. The map is ordered by hash first and peer second, so clearing a hash for every peer walks
 * one run of neighbours, while a question about one peer scans the map. A wait that has run out
 * keeps its entry, so the next failure doubles from it.
 */
#include "core/sync/blob_backoff.hpp"

#include <algorithm>

namespace vael::core {

std::vector<BlobHash> BlobBackoff::due(const net::EndpointId& peer, const std::vector<BlobHash>& wanted,
                                       Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<BlobHash> out;
  out.reserve(wanted.size());
  for (const auto& hash : wanted) {
    auto it = waits_.find({hash, peer});
    if (it == waits_.end() || it->second.until <= now) out.push_back(hash);
  }
  return out;
}

void BlobBackoff::unavailable(const net::EndpointId& peer, const BlobHash& hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A new pair starts at half the first wait, so the doubling below yields 60 s. Further failures
  // give 120, 240, 480 and 960 s, then 1800 instead of 1920.
  auto [it, fresh] = waits_.try_emplace({hash, peer}, Wait{now, kFirstWait / 2});
  Wait& w = it->second;
  w.length = std::min<std::chrono::seconds>(w.length * 2, kLongestWait);
  w.until = now + w.length;
  if (waits_.size() <= kMostRemembered) return;
  auto soonest = std::min_element(waits_.begin(), waits_.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
  waits_.erase(soonest);
}

void BlobBackoff::obtained(const BlobHash& hash) {
  std::lock_guard lock(mutex_);
  auto it = waits_.lower_bound({hash, net::EndpointId{}});
  while (it != waits_.end() && it->first.first == hash) it = waits_.erase(it);
}

void BlobBackoff::retry(const net::EndpointId& peer, const std::vector<BlobHash>& hashes) {
  std::lock_guard lock(mutex_);
  for (const auto& hash : hashes) waits_.erase({hash, peer});
}

bool BlobBackoff::waits_on(const net::EndpointId& peer) const {
  std::lock_guard lock(mutex_);
  return std::any_of(waits_.begin(), waits_.end(), [&](const auto& w) { return w.first.second == peer; });
}

std::size_t BlobBackoff::remembered() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

}  // namespace vael::core
