// Diagnostic forms of the document's container handles and export modes.

#include <gtest/gtest.h>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/document/export.hpp"
#include "crdt/document/handler.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

// The first field selects the multi-line layout, the second prints numbers as lower-case hex.
// Together they show which parts of a form follow the options and which ignore them.
const FmtOptions kAltHex{true, HexMode::Lower};

// Goes straight to debug_fmt_handle, with default options, because the handles here are plain
// Handlers and not wrapped in a typed one. The result must be true, which means that no write to
// the sink failed.
std::string handle_form(const Handler& h) {
  std::string out;
  StringSink sink(out);
  Formatter f(sink, {});
  EXPECT_TRUE(debug_fmt_handle(f, h));
  return out;
}

// Attached and detached handles must be told apart by their text alone. The text handle has a form
// of its own, Root(...) or Unattached, where the others print the container id or the word
// Detached.
TEST(DocForms, HandlesOfADocumentAndDetachedOnes) {
  RuvoDoc doc;
  EXPECT_EQ(to_debug(MapHandler(*doc.root_handle("meta", K::Map))), "MapHandler cid:root-meta:Map");
  EXPECT_EQ(to_debug(TextHandler(*doc.root_handle("body", K::Text))), "TextHandler(Root(\"body\" Text))");
  EXPECT_EQ(to_debug(MapHandler::new_detached()), "MapHandler Detached");
  EXPECT_EQ(to_debug(TextHandler::new_detached()), "TextHandler(Unattached)");

  struct Case {
    ContainerType kind;
    const char* attached;
    const char* detached;
  };
  // The detached movable list is the exception: it prints an ordinary id, counter 0 at peer
  // 2^64-1, the largest 64-bit number, in place of the word Detached.
  const Case cases[] = {
      {K::List, "ListHandler cid:root-c:List", "ListHandler Detached"},
      {K::Tree, "TreeHandler cid:root-c:Tree", "TreeHandler Detached"},
      {K::Counter, "CounterHandler cid:root-c:Counter", "CounterHandler Detached"},
      {K::MovableList, "MovableListHandler cid:root-c:MovableList",
       "MovableListHandler cid:0@18446744073709551615:MovableList"},
  };
  // One name serves all four kinds without a clash, since the kind is part of a root container's
  // id.
  for (const Case& c : cases) {
    EXPECT_EQ(handle_form(*doc.root_handle("c", c.kind)), c.attached);
    EXPECT_EQ(handle_form(new_detached_handler(c.kind)), c.detached);
  }
  // Containers of an unknown kind print the same text whether detached or attached, and neither
  // the number 9 nor the name shows up in it.
  EXPECT_EQ(to_debug(new_detached_handler(ContainerType::unknown(9))), "Unknown(UnknownHandler)");
  EXPECT_EQ(to_debug(*doc.root_handle("u", ContainerType::unknown(9))), "Unknown(UnknownHandler)");
}

TEST(DocForms, HandleFormsKeepTheirTextUnderEveryOption) {
  // These handles have no document behind them, only an id, which is enough because the form is
  // made from the id alone. Peer 255 and counter 10 would read ff and a in hex, so a hex option
  // leaking into the id would be visible.
  const MapHandler map(Handler::attached(ContainerID::normal(255, 10, K::Map), ContainerIdx(), nullptr));
  const TextHandler text(Handler::attached(ContainerID::normal(255, 10, K::Text), ContainerIdx(), nullptr));
  for (FmtOptions o : {FmtOptions{}, FmtOptions{true}, kAltHex, FmtOptions{false, HexMode::Upper}}) {
    EXPECT_EQ(to_debug(map, o), "MapHandler cid:10@255:Map");
    EXPECT_EQ(to_debug(text, o), "TextHandler(Normal(Text 10@255))");
  }
  // Nested, the list around it follows the layout; the handle stays whole.
  EXPECT_EQ(to_debug(std::vector<TextHandler>{text}, kAltHex), "[\n    TextHandler(Normal(Text 10@255)),\n]");
}

TEST(DocForms, ExportModes) {
  // The vector stores an exclusive end, the frontier the last id itself: end 6 for peer 12 covers
  // counters 0 to 5, and the matching frontier is 5@12, written counter first.
  VersionVector vv;
  vv.set_max(12, 6);
  const Frontiers at = Frontiers::from_ids({ID{12, 5}});
  struct Case {
    ExportMode mode;
    const char* form;
  };
  // The cases include the empty ones: an empty vector or span list keeps its brackets, and a
  // state-only export without a version prints None rather than leaving the field out.
  const Case cases[] = {
      {ExportMode::snapshot(), "Snapshot"},
      {ExportMode::updates(vv), "Updates { from: VersionVector({12: 6}) }"},
      {ExportMode::updates(VersionVector()), "Updates { from: VersionVector({}) }"},
      {ExportMode::updates_in_range({IdSpan{1, {0, 5}}, IdSpan{2, {3, 4}}}),
       "UpdatesInRange { spans: [IdSpan { peer: 1, counter: 0~5 }, IdSpan { peer: 2, counter: 3~4 }] }"},
      {ExportMode::updates_in_range({}), "UpdatesInRange { spans: [] }"},
      {ExportMode::shallow_snapshot(at), "ShallowSnapshot(Frontiers([5@12]))"},
      {ExportMode::state_only(), "StateOnly(None)"},
      {ExportMode::state_only(at), "StateOnly(Some(Frontiers([5@12])))"},
      {ExportMode::snapshot_at(at), "SnapshotAt { version: Frontiers([5@12]) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug(c.mode), c.form);
}

TEST(DocForms, ExportModeFollowsTheOptions) {
  VersionVector vv;
  vv.set_max(255, 10);
  // In contrast to the handles, the version vector obeys both options: peer 255 with end 10 comes
  // out as ff: a, one nesting level per line.
  EXPECT_EQ(to_debug(ExportMode::updates(vv), kAltHex),
            "Updates {\n"
            "    from: VersionVector(\n"
            "        {\n"
            "            ff: a,\n"
            "        },\n"
            "    ),\n"
            "}");
  // Ids keep their own decimal form inside.
  EXPECT_EQ(to_debug(ExportMode::state_only(Frontiers::from_ids({ID{255, 10}})), kAltHex),
            "StateOnly(\n"
            "    Some(\n"
            "        Frontiers(\n"
            "            [\n"
            "                10@255,\n"
            "            ],\n"
            "        ),\n"
            "    ),\n"
            ")");
  // An empty list stays closed up as [] even in the multi-line layout.
  EXPECT_EQ(to_debug(ExportMode::snapshot_at(Frontiers()), FmtOptions{true}),
            "SnapshotAt {\n    version: Frontiers([]),\n}");
}

TEST(DocForms, ExportErrorEmbedsTheVersionForm) {
  RuvoDoc doc;
  // The document is empty, so id 5@12 cannot be found in it. The message contains the same text
  // that to_debug gives for the frontiers, which means that a change to that form changes the
  // error as well.
  auto r = export_blob(doc_core(doc), ExportMode::snapshot_at(Frontiers::from_ids({ID{12, 5}})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The frontiers are not found in this doc: Frontiers([5@12])");
}

TEST(DocForms, SinkFailureStopsTheForm) {
  const ExportMode range = ExportMode::updates_in_range({IdSpan{1, {0, 5}}, IdSpan{2, {3, 4}}});
  const ExportMode state = ExportMode::state_only(Frontiers::from_ids({ID{12, 5}}));
  // Both layouts are tried because they write a form in different pieces, and so have different
  // places where a write can fail.
  for (FmtOptions o : {FmtOptions{}, kAltHex}) {
    testing::expect_stops_at_every_failing_write(range, o);
    testing::expect_stops_at_every_failing_write(state, o);
  }
  // A handle inside a list inside a value-or-handle entry.
  const Handler text = Handler::attached(ContainerID::normal(255, 10, K::Text), ContainerIdx(), nullptr);
  // The second element is a plain value, so both branches of the entry are formatted within the
  // list.
  testing::expect_stops_at_every_failing_write(std::vector<HandlerOrValue>{text, RuvoValue::from_i64(3)}, kAltHex);
}

}  // namespace
}  // namespace vael::crdt
