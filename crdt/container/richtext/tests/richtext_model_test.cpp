// The rich-text state against a flat model: one entry per entity (a
// character with its id, or a style anchor), each with the set of styles in
// force on it. Random typing (at positions given in several units), drains
// and marks; after every step the text, the lengths, every position
// conversion, the id pieces of ranges and the styled value must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crdt/container/richtext/richtext_state.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}
std::uint64_t utf16_units(char32_t c) { return c > 0xFFFF ? 2 : 1; }

struct Entity {
  bool anchor = false;
  char32_t ch = 0;
  ID id;
  std::size_t style = 0;  // anchors: index into Model::styles
  bool start = false;
  std::set<std::size_t> in_force;
};

struct Model {
  std::vector<Entity> ents;
  std::vector<StyleOpRef> styles;

  std::u32string text() const {
    std::u32string s;
    for (const auto& e : ents)
      if (!e.anchor) s += e.ch;
    return s;
  }
  // Entity index of character u.
  std::size_t entity_of_char(std::size_t u) const {
    for (std::size_t i = 0; i < ents.size(); ++i)
      if (!ents[i].anchor && u-- == 0) return i;
    ADD_FAILURE() << "no character " << u;
    return 0;
  }
  // Where text typed at Unicode u goes: after character u - 1, then past
  // the anchors that let typed text through.
  std::size_t insert_point(std::size_t u) const {
    std::size_t e = u == 0 ? 0 : entity_of_char(u - 1) + 1;
    for (; e < ents.size() && ents[e].anchor; ++e) {
      const StyleOp& s = *styles[ents[e].style];
      bool stop = ents[e].start ? !s.info.expand_before() || s.clears_key() : s.info.expand_after();
      if (stop) break;
    }
    return e;
  }
  // New positions at e carry what covers both neighbours.
  std::set<std::size_t> styles_for_insert(std::size_t e) const {
    if (e == 0 || e >= ents.size()) return {};
    std::set<std::size_t> out;
    for (std::size_t s : ents[e - 1].in_force)
      if (ents[e].in_force.count(s)) out.insert(s);
    return out;
  }
  void insert(std::size_t e, Entity ent) {
    ent.in_force = styles_for_insert(e);
    ents.insert(ents.begin() + std::ptrdiff_t(e), std::move(ent));
  }
  void drain(std::size_t e, std::size_t n) {
    // A removed End takes its style off the positions to its left that hold it.
    for (std::size_t q = e; q < e + n; ++q) {
      if (!ents[q].anchor || ents[q].start) continue;
      std::size_t s = ents[q].style;
      for (std::size_t k = q + 1; k-- > 0 && ents[k].in_force.erase(s);) {
      }
    }
    ents.erase(ents.begin() + std::ptrdiff_t(e), ents.begin() + std::ptrdiff_t(e + n));
  }
  void mark(std::size_t s, std::size_t e, std::size_t style) {
    insert(e, Entity{true, 0, {}, style, false, {}});
    insert(s, Entity{true, 0, {}, style, true, {}});
    for (std::size_t k = s; k < e + 2; ++k) ents[k].in_force.insert(style);
  }
  // key -> debug form of the winning value, for one entity.
  std::map<std::string, std::string> attrs(const Entity& ent) const {
    std::map<std::string, const StyleOp*> win;
    for (std::size_t i : ent.in_force) {
      const StyleOp* s = styles[i].get();
      const StyleOp*& w = win[std::string(s->key.as_str())];
      if (!w || std::pair(w->lamport, w->peer) < std::pair(s->lamport, s->peer)) w = s;
    }
    std::map<std::string, std::string> out;
    for (const auto& [k, s] : win) out[k] = to_debug(s->value);
    return out;
  }

  // Offsets of each character boundary in a unit (index = Unicode position).
  std::vector<std::uint64_t> boundaries(PosType unit) const {
    std::vector<std::uint64_t> out{0};
    for (const auto& e : ents) {
      if (e.anchor) continue;
      std::uint64_t n = unit == PosType::Bytes ? utf8(e.ch).size() : unit == PosType::Utf16 ? utf16_units(e.ch) : 1;
      out.push_back(out.back() + n);
    }
    return out;
  }
  // The id pieces of characters [u, u + n), as convert_range gives them.
  std::vector<IdRangePiece> pieces(std::size_t u, std::size_t n) const {
    std::vector<IdRangePiece> out;
    std::size_t c = 0;
    for (std::size_t i = 0; i < ents.size(); ++i) {
      if (ents[i].anchor) continue;
      if (c >= u && c < u + n) {
        const ID& id = ents[i].id;
        if (!out.empty() && out.back().end == i && out.back().id.peer == id.peer &&
            out.back().id.counter + Counter(out.back().len) == id.counter) {
          out.back().end += 1;
          out.back().len += 1;
        } else {
          out.push_back({id, i, i + 1, 1});
        }
      }
      ++c;
    }
    return out;
  }
};

// The styled value per character: (character, key -> debug form of value).
std::vector<std::pair<char32_t, std::map<std::string, std::string>>> styled_chars(const RichtextState& st) {
  std::vector<std::pair<char32_t, std::map<std::string, std::string>>> out;
  TextDeltaRope v = st.collect_value_with_styles();
  auto it = v.iter();
  while (const auto* e = it.next()) {
    const auto& r = std::get<TextDeltaKind::Elem::Replace>(e->v);
    std::map<std::string, std::string> a;
    if (r.attr)
      for (const auto& [k, val] : *r.attr) a[k] = to_debug(val);
    std::string_view s = r.value.text.as_str();
    for (std::uint32_t c : utf8_scalars(s, BadUtf8::PerMaximalSubpart)) out.push_back({char32_t(c), a});
  }
  return out;
}

void check(const RichtextState& st, const Model& m, const std::string& at) {
  SCOPED_TRACE(at);
  std::u32string text = m.text();
  std::string bytes;
  for (char32_t c : text) bytes += utf8(c);
  ASSERT_EQ(st.to_string(), bytes);
  ASSERT_EQ(st.tree().check_invariants(), "");
  auto by_bytes = m.boundaries(PosType::Bytes), by_utf16 = m.boundaries(PosType::Utf16);
  EXPECT_EQ(st.len(PosType::Bytes), by_bytes.back());
  EXPECT_EQ(st.len(PosType::Utf16), by_utf16.back());
  EXPECT_EQ(st.len(PosType::Unicode), text.size());
  EXPECT_EQ(st.len(PosType::Event), text.size());
  EXPECT_EQ(st.len(PosType::Entity), m.ents.size());

  std::vector<std::size_t> entity_of;  // per character
  for (std::size_t i = 0; i < m.ents.size(); ++i)
    if (!m.ents[i].anchor) entity_of.push_back(i);
  // Every position of a short text, a sample of a long one (the end included).
  std::size_t stride = 1 + text.size() / 48;
  for (std::size_t u = 0; u <= text.size(); u = u == text.size() ? u + 1 : std::min(u + stride, text.size())) {
    EXPECT_EQ(st.convert_pos(by_bytes[u], PosType::Bytes), u);
    EXPECT_EQ(st.convert_pos(by_utf16[u], PosType::Utf16), u);
    EXPECT_EQ(st.convert_pos(u, PosType::Event), u);
    EXPECT_EQ(st.convert_pos_fixed(u, PosType::Bytes), by_bytes[u]);
    EXPECT_EQ(st.convert_pos_fixed(u, PosType::Utf16), by_utf16[u]);
    EXPECT_EQ(st.convert_pos_fixed(u, PosType::Unicode), u);
    std::optional<ID> id;
    if (u < text.size()) id = m.ents[entity_of[u]].id;
    EXPECT_EQ(st.id_at_pos(u, PosType::Unicode), id) << u;
    EXPECT_EQ(st.range_at(u, PosType::Event), id) << u;
    // Every byte and UTF-16 unit of a character names that character,
    // the lead byte and the first half of a pair included.
    for (PosType unit : {PosType::Bytes, PosType::Utf16}) {
      const auto& b = unit == PosType::Bytes ? by_bytes : by_utf16;
      std::uint64_t end = u < text.size() ? b[u + 1] : b[u] + 1;
      for (std::uint64_t p = b[u]; p < end; ++p) EXPECT_EQ(st.id_at_pos(p, unit), id) << int(unit) << " @" << p;
    }
  }
  std::uint64_t chars = 0;
  for (std::size_t e = 0; e <= m.ents.size(); ++e) {
    if (e % stride == 0 || e == m.ents.size()) {
      EXPECT_EQ(st.convert_pos(e, PosType::Entity), chars) << "entity " << e;
    }
    if (e < m.ents.size() && !m.ents[e].anchor) ++chars;
  }
  // A few ranges: one character, a short one, and the rest of the text.
  for (std::size_t u = 0; u < text.size(); u += 1 + text.size() / 8) {
    for (std::size_t n : {std::size_t(1), std::size_t(4), text.size() - u}) {
      if (n == 0 || u + n > text.size()) continue;
      auto want = m.pieces(u, n);
      EXPECT_EQ(st.convert_range(u, n, PosType::Unicode).to_vec(), want) << u << "+" << n;
      EXPECT_EQ(st.convert_range(by_bytes[u], by_bytes[u + n] - by_bytes[u], PosType::Bytes).to_vec(), want);
      EXPECT_EQ(st.convert_range(by_utf16[u], by_utf16[u + n] - by_utf16[u], PosType::Utf16).to_vec(), want);
    }
  }
  EXPECT_TRUE(st.convert_range(0, text.size() + 1, PosType::Unicode).empty());

  std::vector<std::pair<char32_t, std::map<std::string, std::string>>> want;
  for (const auto& e : m.ents)
    if (!e.anchor) want.push_back({e.ch, m.attrs(e)});
  EXPECT_EQ(styled_chars(st), want);
}

TEST(RichtextState, MatchesAStyledModel) {
  const char32_t alphabet[] = {U'a', U'b', U'\u00E9', U'\u4E2D', U'\U0001F600'};
  const std::uint8_t infos[] = {0x01, 0x03, 0x05, 0x07};
  const PosType units[] = {PosType::Unicode, PosType::Bytes, PosType::Utf16, PosType::Event};
  for (int seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    AppendOnlyBytes buf;
    RichtextState st;
    Model m;
    Counter next[3] = {0, 0, 0};
    Lamport lamport = 0;
    std::size_t caret = 0;  // Unicode position where typing goes on
    for (int step = 0; step < 120; ++step) {
      std::size_t chars = m.text().size();
      unsigned dice = rng() % 10;
      std::string what;
      if (dice < 6 || m.ents.empty()) {
        if (rng() % 3 == 0) caret = rng() % (chars + 1);
        caret = std::min(caret, chars);
        PosType unit = units[rng() % 4];
        std::uint64_t pos = unit == PosType::Bytes || unit == PosType::Utf16 ? m.boundaries(unit)[caret] : caret;
        std::size_t want = m.insert_point(caret);
        bool remote = rng() % 4 == 0;  // placed by entity, as a diff does, anchors or not
        if (remote) {
          // Often right before an anchor, where the insert point rules matter.
          std::vector<std::size_t> anchors;
          for (std::size_t i = 0; i < m.ents.size(); ++i)
            if (m.ents[i].anchor) anchors.push_back(i);
          want = !anchors.empty() && rng() % 2 ? anchors[rng() % anchors.size()] : rng() % (m.ents.size() + 1);
        } else {
          auto got = st.get_entity_index_for_text_insert(pos, unit);
          ASSERT_EQ(got.entity_index, want) << "seed " << seed << " step " << step << " unit " << int(unit);
        }
        PeerID peer = rng() % 6 == 0 ? 2 : 1;
        std::u32string typed;
        for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k) typed += alphabet[rng() % 5];
        std::string s;
        for (char32_t c : typed) s += utf8(c);
        Counter& c = next[peer];
        st.insert_at_entity_index(want, buf.push_str(s), IdFull{peer, lamport, c});
        for (std::size_t k = 0; k < typed.size(); ++k)
          m.insert(want + k, Entity{false, typed[k], ID{peer, c + Counter(k)}, 0, false, {}});
        c += Counter(typed.size());
        lamport += Lamport(typed.size());
        caret = remote ? std::size_t(std::count_if(m.ents.begin(), m.ents.begin() + std::ptrdiff_t(want + typed.size()),
                                                   [](const Entity& e) { return !e.anchor; }))
                       : caret + typed.size();
        what = remote ? "insert" : "type";
      } else if (dice < 8) {
        std::size_t e = rng() % m.ents.size();
        std::size_t n = std::min<std::size_t>(1 + rng() % 4, m.ents.size() - e);
        st.drain_by_entity_index(e, n);
        m.drain(e, n);
        caret = rng() % (m.text().size() + 1);
        what = "drain";
      } else {
        std::size_t a = rng() % (m.ents.size() + 1), b = rng() % (m.ents.size() + 1);
        if (a > b) std::swap(a, b);
        RuvoValue value = rng() % 5 == 0 ? RuvoValue::null() : RuvoValue::from_i64(std::int64_t(rng() % 3));
        auto style = std::make_shared<const StyleOp>(StyleOp{lamport++, PeerID(1 + rng() % 2), next[0]++,
                                                             InternalString(rng() % 2 ? "bold" : "link"),
                                                             std::move(value), TextStyleInfo{infos[rng() % 4]}});
        m.styles.push_back(style);
        st.mark(a, b, style);
        m.mark(a, b, m.styles.size() - 1);
        what = "mark";
      }
      check(st, m, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + what);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vael::crdt
