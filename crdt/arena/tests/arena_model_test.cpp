// The arena against a plain model (vectors and maps): random registrations,
// parent links, text and value appends, checkpoints and rollbacks, checked
// after every step; then eight threads at once against the same answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/mergeable.hpp"

namespace vael::crdt {
namespace {

using Kind = ContainerType::Kind;

// The index invariants, and Unicode positions (every index entry's
// neighbourhood and a random sample) against a naive walk.
void check_text(const SharedArena& arena, const std::string& model) {
  // For "a€" the walk gives char_starts {0, 1, 4} and utf16_at {0, 1, 2}: one entry per character
  // plus one for the end.
  std::vector<std::uint32_t> char_starts;  // byte offset of each character, then the end
  std::vector<std::uint32_t> utf16_at;     // UTF-16 units before each of them
  std::uint32_t utf16 = 0;
  for (std::uint32_t i = 0; i < model.size(); ++i) {
    const auto b = std::uint8_t(model[i]);
    // Continuation bytes start no character, so neither list gets an entry for them.
    if ((b & 0xC0) == 0x80) continue;
    char_starts.push_back(i);
    utf16_at.push_back(utf16);
    // A lead byte of 0xF0 or more opens a four-byte sequence, which takes a surrogate pair in
    // UTF-16.
    utf16 += b >= 0xF0 ? 2 : 1;
  }
  // The end entry lets position len.unicode be looked up like any other, which is why the
  // character count below is the size minus one.
  char_starts.push_back(std::uint32_t(model.size()));
  utf16_at.push_back(utf16);

  const auto len = arena.text_len();
  ASSERT_EQ(len.bytes, model.size());
  ASSERT_EQ(len.utf16, utf16);
  ASSERT_EQ(len.unicode, char_starts.size() - 1);
  const auto index = arena.text_index();
  ASSERT_EQ(index.empty(), model.empty());
  std::vector<std::uint32_t> probes;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i == 0) {
      ASSERT_EQ(index[0], StrIndexEntry{});
    } else {
      ASSERT_GT(index[i].utf16, index[i - 1].utf16);
      ASSERT_GT(index[i].unicode, index[i - 1].unicode);
      // push_chunk adds an entry once the text since the last one exceeds 128 bytes, so 129 is the
      // smallest possible gap.
      ASSERT_GE(index[i].bytes - index[i - 1].bytes, 129u);
    }
    // char_starts is sorted, so an exact hit proves the boundary, and its position in the list is
    // the number of characters before the entry.
    auto at = std::lower_bound(char_starts.begin(), char_starts.end(), index[i].bytes);
    ASSERT_TRUE(at != char_starts.end() && *at == index[i].bytes)
        << "entry off a character boundary at byte " << index[i].bytes;
    const auto u = std::uint32_t(at - char_starts.begin());
    ASSERT_EQ(index[i].unicode, u);
    ASSERT_EQ(index[i].utf16, utf16_at[u]);
    // The entry's own position is answered straight from the index, while the next two need the
    // walk past it. The clamp matters because a position beyond the text is fatal.
    for (std::uint32_t d : {0u, 1u, 2u}) probes.push_back(std::min<std::uint32_t>(u + d, len.unicode));
  }
  std::mt19937 rng(std::uint32_t(model.size()));
  // The + 1 makes the end position reachable and keeps the modulus above zero for an empty text.
  for (int i = 0; i < 32; ++i) probes.push_back(std::uint32_t(rng() % (len.unicode + 1)));
  probes.push_back(len.unicode);
  // A slice that starts at character 0 ends at the byte offset of u, so its end exposes the result
  // of the position lookup.
  for (std::uint32_t u : probes) ASSERT_EQ(arena.slice_text_by_unicode(0, u).end(), char_starts[u]) << "Unicode position " << u;
}

// What the arena should hold, as plain data that can be copied whole for a checkpoint. A position
// in ids is the registry index. In parents, a missing key means no link is recorded, while a key
// holding nullopt records that the container has no parent.
struct Model {
  std::vector<ContainerID> ids;
  std::vector<bool> plain_root;
  std::map<std::uint32_t, std::optional<std::uint32_t>> parents;
  std::string text;
  std::vector<RuvoValue> values;

  std::optional<std::uint32_t> find(const ContainerID& id) const {
    for (std::uint32_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id) return i;
    return std::nullopt;
  }
  // The depth by walking links: none on a cycle or an open end.
  std::optional<std::uint16_t> depth(std::uint32_t i) const {
    std::size_t steps = 0;
    std::vector<std::uint32_t> seen;
    for (;;) {
      // A path without a cycle visits each container at most once, so taking more steps than there
      // are containers proves a cycle.
      if (++steps > ids.size() + 1) return std::nullopt;
      auto it = parents.find(i);
      if (it == parents.end()) {
        if (!plain_root[i]) return std::nullopt;
        break;
      }
      if (!it->second) break;
      seen.push_back(i);
      i = *it->second;
    }
    // seen holds one entry per link followed: a root gives 0 + 1 = 1, its child 1 + 1 = 2. The cap
    // matches the registry, whose depths saturate at 65535.
    return std::uint16_t(std::min<std::size_t>(seen.size() + 1, 65535));
  }
};

ContainerType random_kind(std::mt19937& rng) {
  static const ContainerType kinds[] = {Kind::Map, Kind::List, Kind::Text, Kind::Tree, Kind::MovableList, Kind::Counter,
                                        ContainerType::unknown(9)};
  return kinds[rng() % 7];
}

// One text in six has 60 to 259 pieces and can span several chunks in a single append. The rest
// have 0 to 7, so empty texts and chunks built up from many small appends occur too. The pieces
// cover UTF-8 lengths of one to four bytes.
std::string random_text(std::mt19937& rng) {
  static const char* pieces[] = {"a", "xyz", "é", "€", "😀", "日本", " "};
  std::string out;
  const int n = int(rng() % 6 == 0 ? 60 + rng() % 200 : rng() % 8);
  for (int i = 0; i < n; ++i) out += pieces[rng() % 7];
  return out;
}

TEST(SharedArenaModel, RandomStepsAgreeWithTheModel) {
  std::mt19937 rng(1234);
  SharedArena arena;
  Model model;
  std::vector<std::pair<ArenaCheckpoint, Model>> checkpoints;
  std::vector<std::pair<BytesSlice, std::string>> slices;  // must stay readable through rollbacks

  for (int step = 0; step < 3000; ++step) {
    const int op = int(rng() % 100);
    if (op < 25) {
      // Register a root, a normal id or a mergeable child of a map.
      ContainerID id;
      // Names and keys come from small pools, so the same id turns up again and both the lookup
      // and the insert path are taken.
      const int shape = int(rng() % 3);
      if (shape == 0) {
        id = ContainerID::root(InternalString("r" + std::to_string(rng() % 30)), rng() % 2 ? Kind::Map : Kind::Text);
      } else if (shape == 1) {
        id = ContainerID::normal(rng() % 3, Counter(rng() % 200), random_kind(rng));
      } else {
        id = mergeable_child_container_id(ContainerID::root(InternalString("m" + std::to_string(rng() % 5)), Kind::Map),
                                          "k" + std::to_string(rng() % 4), random_kind(rng));
      }
      const ContainerIdx idx = arena.register_container(id);
      if (auto known = model.find(id)) {
        ASSERT_EQ(idx.to_index(), *known);
      } else {
        ASSERT_EQ(idx.to_index(), model.ids.size());
        model.ids.push_back(id);
        model.plain_root.push_back(shape == 0);
        if (shape == 0) model.parents[idx.to_index()] = std::nullopt;
        if (shape == 2) {
          const ContainerID parent = mergeable_parent_container_id(id)->parent;
          // The arena registers a mergeable child before its parent, so the model must append in
          // that order too. With an empty registry the child gets index 0 and a new parent index
          // 1.
          auto p = model.find(parent);
          if (!p) {
            p = std::uint32_t(model.ids.size());
            model.ids.push_back(parent);
            model.plain_root.push_back(true);
            model.parents[*p] = std::nullopt;
          }
          model.parents[idx.to_index()] = *p;
        }
      }
      ASSERT_EQ(idx.get_type().kind(), id.kind().kind());
    } else if (op < 40 && !model.ids.empty()) {
      // Link a container that has no link yet (links are set once).
      const auto child = std::uint32_t(rng() % model.ids.size());
      const auto parent = std::uint32_t(rng() % model.ids.size());
      // Plain roots and mergeable children have an entry from registration, so just normal ids get
      // linked here. The parent is any container, even the child itself, so cycles arise and must
      // give no depth. Skipping the checks is harmless, as nothing has changed.
      if (model.parents.contains(child)) continue;
      arena.set_parent(ContainerIdx::from_index_and_type(child, model.ids[child].kind()),
                       ContainerIdx::from_index_and_type(parent, model.ids[parent].kind()));
      model.parents[child] = parent;
    } else if (op < 65) {
      const std::string t = random_text(rng);
      const StrAllocation a = arena.alloc_str(t);
      ASSERT_EQ(a.slice.as_str(), t);
      ASSERT_EQ(a.slice.start(), model.text.size());
      model.text += t;
      if (!t.empty()) slices.emplace_back(a.slice, t);
    } else if (op < 80) {
      std::vector<RuvoValue> vs;
      for (int i = int(rng() % 4); i > 0; --i) vs.push_back(RuvoValue::from_i64(std::int64_t(rng() % 1000)));
      const SliceRange r = arena.alloc_values(vs);
      ASSERT_EQ(r.start, model.values.size());
      model.values.insert(model.values.end(), vs.begin(), vs.end());
      ASSERT_EQ(r.end, model.values.size());
    } else if (op < 90) {
      // The arena's checkpoint holds just lengths and the resolver, so the full model is copied
      // beside it to compare with after a rollback.
      checkpoints.emplace_back(arena.checkpoint(), model);
    } else if (!checkpoints.empty()) {
      const std::size_t back = rng() % checkpoints.size();
      arena.rollback_to(checkpoints[back].first);
      // Links made since, between containers that stay, stay too.
      auto links = std::move(model.parents);
      model = checkpoints[back].second;
      const auto len = std::uint32_t(model.ids.size());
      // With len 3, a link 1 -> 2 stays even if it is newer than the checkpoint, while 1 -> 4 and
      // 4 -> 1 go.
      std::erase_if(links, [&](const auto& l) { return l.first >= len || (l.second && *l.second >= len); });
      model.parents = std::move(links);
      // Later checkpoints describe contents that no longer exist, and using one could be fatal.
      // The one just used stays valid and may be picked again.
      checkpoints.resize(back + 1);
    }

    // The registry maps agree with each other and with the model.
    ASSERT_EQ(arena.registry_len(), model.ids.size()) << "step " << step;
    for (std::uint32_t i = 0; i < model.ids.size(); ++i) {
      const ContainerIdx idx = ContainerIdx::from_index_and_type(i, model.ids[i].kind());
      ASSERT_EQ(arena.get_container_id(idx), model.ids[i]);
      ASSERT_EQ(arena.id_to_idx(model.ids[i]), idx);
    }
    if (!model.ids.empty()) {
      const auto i = std::uint32_t(rng() % model.ids.size());
      // No resolver is set, so asking for a depth registers nothing and the lengths in the model
      // still hold.
      ASSERT_EQ(arena.get_depth(ContainerIdx::from_index_and_type(i, model.ids[i].kind())), model.depth(i))
          << "step " << step << " container " << model.ids[i].to_string();
    }
    ASSERT_EQ(arena.values_len(), model.values.size());
    if (!model.values.empty()) {
      const auto i = std::uint32_t(rng() % model.values.size());
      ASSERT_EQ(arena.get_value(i), model.values[i]);
    }
    check_text(arena, model.text);
    // A failed ASSERT inside check_text returns from that helper alone, so the test has to stop
    // itself here.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Some of these texts may have been rolled back out of the store. Their slices still show them
  // because a rollback moves the store to a new buffer.
  for (const auto& [slice, text] : slices) ASSERT_EQ(slice.as_str(), text);
}

TEST(SharedArenaModel, EightThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 250;
  SharedArena arena;
  const auto top = arena.register_container(ContainerID::root("doc", Kind::Map));
  struct Seen {
    std::vector<std::pair<ContainerID, ContainerIdx>> registered;
    std::vector<std::pair<StrAllocation, std::string>> texts;
    std::vector<std::pair<SliceRange, std::int64_t>> values;
  };
  // Sized before any thread starts, so the reference each thread takes to its own element stays
  // valid and needs no lock.
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      Seen& mine = seen[t];
      for (int r = 0; r < kRounds; ++r) {
        // Shared roots every thread registers, and containers of its own.
        const ContainerID shared = ContainerID::root(InternalString("s" + std::to_string(r % 50)), Kind::List);
        mine.registered.emplace_back(shared, arena.register_container(shared));
        // The thread number as peer keeps these ids apart, so no other thread links them and the
        // depth of 2 expected below is certain.
        const ContainerID own = ContainerID::normal(PeerID(t), Counter(r), Kind::Text);
        const ContainerIdx idx = arena.register_container(own);
        arena.set_parent(idx, top);
        mine.registered.emplace_back(own, idx);
        const std::string text = random_text(rng);
        mine.texts.emplace_back(arena.alloc_str(text), text);
        // Rounds stay below 100000, so each value is unique: thread 3 in round 7 stores 300007.
        mine.values.emplace_back(arena.alloc_values({RuvoValue::from_i64(t * 100000 + r)}), t * 100000 + r);
        // Reads while the others write.
        const auto& [alloc, expect] = mine.texts[rng() % mine.texts.size()];
        // The range may come from an earlier round. It still names the same text, since appends by
        // other threads only add behind it and nothing is rolled back here.
        EXPECT_EQ(arena.slice_text_by_unicode(alloc.unicode_start, alloc.unicode_end).as_str(), expect);
        EXPECT_EQ(arena.get_depth(idx), 2);
        EXPECT_EQ(arena.get_parent(idx), top);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::size_t total_bytes = 0;
  for (const Seen& s : seen) {
    for (const auto& [id, idx] : s.registered) {
      EXPECT_EQ(arena.get_container_id(idx), id);
      // Threads raced to register the shared roots. An id maps to one index here, so every thread
      // must have been given that same one.
      EXPECT_EQ(arena.id_to_idx(id), idx);
    }
    for (const auto& [alloc, text] : s.texts) {
      EXPECT_EQ(alloc.slice.as_str(), text);
      EXPECT_EQ(arena.slice_text_by_unicode(alloc.unicode_start, alloc.unicode_end).as_str(), text);
      total_bytes += text.size();
    }
    for (const auto& [range, v] : s.values) EXPECT_EQ(arena.get_values(range.start, range.end), std::vector{RuvoValue::from_i64(v)});
  }
  // The top map, the 50 shared roots and 8 * 250 = 2000 containers of the threads' own make 2051.
  EXPECT_EQ(arena.registry_len(), 1u + 50u + kThreads * kRounds);
  EXPECT_EQ(arena.values_len(), std::uint32_t(kThreads * kRounds));
  EXPECT_EQ(arena.text_len().bytes, total_bytes);
  // Appends of different threads never interleave inside one text.
  check_text(arena, std::string(arena.slice_text_by_unicode(0, arena.text_len().unicode).as_str()));
}

}  // namespace
}  // namespace vael::crdt
