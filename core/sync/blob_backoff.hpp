#pragma once

// Blobs a peer could not give. A session rebuilds its request list from the
// stored notes, so without memory a blob that no peer holds would be asked
// for again in every session, for ever. Here each (peer, blob) that was
// answered empty waits before it is asked of that peer again: one minute,
// then twice as long after each further empty answer, at most half an hour.
// A peer that announces a note referencing such a blob may hold it now and
// is asked again at once. The memory is the process's; a restart asks once
// more at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/store/notes/note_store.hpp"
#include "platform/net/endpoint_id.hpp"

namespace vael::core {

class BlobBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstWait{60};
  static constexpr std::chrono::seconds kLongestWait{30 * 60};
  // Beyond this many remembered pairs the oldest waits are let go of (and
  // those blobs asked for again), so the memory stays small.
  static constexpr std::size_t kMostRemembered = 4096;

  // The hashes of `wanted` that may be asked of `peer` at `now`, in order.
  std::vector<BlobHash> due(const net::EndpointId& peer, const std::vector<BlobHash>& wanted,
                            Clock::time_point now = Clock::now()) const;
  // `peer` answered empty (or with other bytes) for `hash` at `now`.
  void unavailable(const net::EndpointId& peer, const BlobHash& hash, Clock::time_point now = Clock::now());
  // The blob is stored here now: no peer is waited on for it any more.
  void obtained(const BlobHash& hash);
  // `peer` announced a change to notes that reference `hashes`: it may hold
  // them now (a peer announces the notes whose blobs it fetched), so they
  // are asked of it again at once.
  void retry(const net::EndpointId& peer, const std::vector<BlobHash>& hashes);
  // Whether any blob waits on `peer`.
  bool waits_on(const net::EndpointId& peer) const;
  std::size_t remembered() const;

 private:
  struct Wait {
    Clock::time_point until;
    std::chrono::seconds length;  // the wait now running; the next is twice as long
  };
  mutable std::mutex mutex_;  // "blob backoff mutex"
  std::map<std::pair<BlobHash, net::EndpointId>, Wait> waits_;
};

}  // namespace vael::core
