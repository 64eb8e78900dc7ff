// Import fed random bytes and seeded mutations of valid snapshots and
// updates, into a fresh and into a non-empty document. The checksum is
// recomputed after every mutation so that the body decoders see it. Each
// input gives an error or a success; after an error the document is as it
// was, after a success its snapshot loads into a fresh document with an
// equal deep value. Runs under AddressSanitizer with a cap on single
// allocations (see CMakeLists.txt), which catches a decoder reserving what
// a length field claims.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/state/container_store/kv_locked.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;
using K = ContainerType::Kind;

// Every root the document's arena knows, with its deep value.
std::vector<std::pair<ContainerID, std::string>> roots_of(const RuvoDoc& doc) {
  std::vector<std::pair<ContainerID, ContainerIdx>> roots;
  const SharedArena& arena = doc_core(doc).arena;
  const std::uint32_t n = arena.registry_len();
  for (std::uint32_t i = 0; i < n; ++i) {
    const ContainerIdx idx = arena.with_registry([&](const ContainerRegistry& r) { return r.idx_at(i); });
    auto id = arena.get_container_id(idx);
    if (id && id->is_root()) roots.emplace_back(*id, idx);
  }
  std::vector<std::pair<ContainerID, std::string>> out;
  for (auto& [id, idx] : roots) out.emplace_back(id, to_debug(doc_core(doc).get_deep_value(idx)));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.to_string() < b.first.to_string(); });
  return out;
}

struct State {
  VersionVector vv;
  Frontiers frontiers;
  Frontiers state_frontiers;
  std::size_t pending = 0;
  std::uint32_t registry = 0;
  std::vector<std::pair<ContainerID, std::string>> roots;
  friend bool operator==(const State&, const State&) = default;
};

State state_of(const Doc& d) {
  return {d.vv(), d.frontiers(), d.state_frontiers(), d.pending(), d.registry_len(), roots_of(d.doc)};
}

// The deep value of each root of `a`, read in `b` too.
void expect_same_roots(const RuvoDoc& a, const RuvoDoc& b, const std::string& what) {
  for (const auto& [id, deep] : roots_of(a)) {
    const auto* root = id.as_root();
    auto h = b.root_handle(root->name.as_str(), id.kind());
    if (!h) continue;  // a mergeable child's name b does not know
    EXPECT_EQ(to_debug(doc_core(b).get_deep_value(h->idx())), deep) << what << " " << id.to_string();
  }
}

Doc seeded(PeerID peer) {
  Doc d(peer);
  d.set("k", 1);
  d.insert(0, "hello wörld");
  d.push(0, 7);
  d.push(1, 8);
  d.erase(2, 3);
  Handler mov = root(d.doc, "mv", K::MovableList);
  EXPECT_TRUE(apply(d.doc, mov, RawListInsert{{RuvoValue::from_i64(1), RuvoValue::from_i64(2)}, 0},
                    EventHint::InsertList{2, 0}));
  Handler counter = root(d.doc, "c", K::Counter);
  EXPECT_TRUE(apply(d.doc, counter, FutureContent{FutureContent::Counter{2.5}}, EventHint::IncrementCounter{2.5}));
  d.doc.commit();
  return d;
}

// One mutation of a blob's body: a flip, a cut, a splice or an inflated
// count; the checksum is made right again.
Bytes mutate(Bytes blob, std::mt19937_64& rng, const std::vector<Bytes>& seeds) {
  auto pick = [&](std::size_t n) { return n ? std::size_t(rng() % n) : 0; };
  const std::size_t body = blob.size() - kBlobHeaderLen;
  switch (rng() % 4) {
    case 0:
      for (int i = 0, n = 1 + int(rng() % 4); i < n && body; ++i) blob[kBlobHeaderLen + pick(body)] ^= std::uint8_t(1u << (rng() % 8));
      break;
    case 1: blob.resize(kBlobHeaderLen + pick(body + 1)); break;
    case 2: {
      const Bytes& other = seeds[pick(seeds.size())];
      const std::size_t from = kBlobHeaderLen + pick(other.size() - kBlobHeaderLen);
      const std::size_t len = pick(other.size() - from + 1);
      const std::size_t at = kBlobHeaderLen + pick(body + 1);
      blob.insert(blob.begin() + std::ptrdiff_t(at), other.begin() + std::ptrdiff_t(from),
                  other.begin() + std::ptrdiff_t(from + len));
      break;
    }
    default: {
      // A length or count claiming far more than is there.
      static const Bytes kHuge[] = {{0xFF, 0xFF, 0xFF, 0x7F}, {0x80, 0x80, 0x80, 0x80, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}};
      const Bytes& h = kHuge[pick(3)];
      const std::size_t at = kBlobHeaderLen + pick(body + 1);
      for (std::size_t i = 0; i < h.size(); ++i) {
        if (at + i < blob.size())
          blob[at + i] = h[i];
        else
          blob.push_back(h[i]);
      }
    }
  }
  patch_blob_checksum(blob);
  return blob;
}

// A mutation inside one stored entry of a snapshot section: the section's
// own checksums are written anew, so the entry's decoder sees the bytes.
std::optional<Bytes> mutate_entry(const Bytes& blob, std::mt19937_64& rng, const std::vector<Bytes>& seeds) {
  if (blob[21] != 3) return std::nullopt;
  auto body = split_fast_snapshot_body(std::span(blob).subspan(kBlobHeaderLen));
  if (!body) return std::nullopt;
  SharedBytes* sections[] = {&body->oplog_bytes, body->state_bytes ? &*body->state_bytes : nullptr,
                             &body->shallow_root_state_bytes};
  SharedBytes* section = sections[rng() % 3];
  if (!section || section->empty()) return std::nullopt;
  SharedKvStore kv = new_state_kv_store();
  if (!import_locked(kv, *section)) return std::nullopt;
  auto entries = scan_locked(kv);
  if (entries.empty()) return std::nullopt;
  auto& [key, value] = entries[rng() % entries.size()];
  // The entry's bytes as the body of a blob, mutated, then put back.
  Bytes wrapped = blob_header(EncodeMode::FastUpdates);
  wrapped.insert(wrapped.end(), value.span().begin(), value.span().end());
  if (wrapped.size() == kBlobHeaderLen) wrapped.push_back(0);
  wrapped = mutate(std::move(wrapped), rng, seeds);
  Bytes changed(wrapped.begin() + kBlobHeaderLen, wrapped.end());
  if (changed.empty()) changed.push_back(0);  // an empty value would delete the entry
  std::lock_guard lock(kv->mutex);
  kv->store->set(key.span(), SharedBytes(std::move(changed)));
  auto exported = kv->store->export_all();
  if (!exported) return std::nullopt;
  *section = *exported;
  Bytes out = blob_header(EncodeMode::FastSnapshot);
  if (!write_fast_snapshot_body(std::move(*body), out)) return std::nullopt;
  patch_blob_checksum(out);
  return out;
}

Bytes random_blob(std::mt19937_64& rng) {
  Bytes b = blob_header(rng() % 2 ? EncodeMode::FastSnapshot : EncodeMode::FastUpdates);
  const std::size_t n = rng() % 200;
  for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(rng()));
  patch_blob_checksum(b);
  return b;
}

void check_import(Doc& target, const Bytes& input, const std::string& what) {
  const State before = state_of(target);
  auto r = target.import(input);
  if (!r) {
    ASSERT_EQ(state_of(target), before) << what << ": " << r.error().debug();
    return;
  }
  // The fixture's reload check, made here on every root both ways.
  auto snapshot = export_blob(doc_core(target.doc), ExportMode::snapshot());
  ASSERT_TRUE(snapshot.has_value()) << what << ": " << snapshot.error().message();
  Doc copy(99);
  copy.must_import(*snapshot);
  expect_same_roots(target.doc, copy.doc, what);
  expect_same_roots(copy.doc, target.doc, what);
}

TEST(ImportFuzz, MutatedAndRandomBlobsNeverCrash) {
  Doc source = seeded(11);
  Doc base = seeded(12);
  const VersionVector half = base.vv();
  base.insert(3, "xyz");
  const std::vector<Bytes> seeds = {
      source.snapshot(),
      source.updates_from({}),
      base.updates_from(half),
      source.exported(ExportMode::shallow_snapshot(source.frontiers())),
      source.exported(ExportMode::state_only()),
  };
  // VAEL_FUZZ_SEED and VAEL_FUZZ_ROUNDS let a longer search run by hand.
  const char* seed_env = std::getenv("VAEL_FUZZ_SEED");
  const char* rounds_env = std::getenv("VAEL_FUZZ_ROUNDS");
  std::mt19937_64 rng(seed_env ? std::strtoull(seed_env, nullptr, 10) : 0x5EED);
  const int kRounds = rounds_env ? std::atoi(rounds_env) : 1500;
  const Bytes base_snapshot = base.snapshot();
  for (int round = 0; round < kRounds; ++round) {
    const Bytes& seed = seeds[rng() % seeds.size()];
    Bytes input;
    if (round % 5 == 4) {
      input = random_blob(rng);
    } else if (auto inner = round % 5 >= 2 ? mutate_entry(seed, rng, seeds) : std::nullopt) {
      input = std::move(*inner);
    } else {
      input = mutate(seed, rng, seeds);
    }
    const std::string what = "round " + std::to_string(round);
    Doc fresh(21);
    check_import(fresh, input, what + " fresh");
    Doc busy(22);
    busy.must_import(base_snapshot);
    busy.set("mine", 1);
    check_import(busy, input, what + " non-empty");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vael::crdt
