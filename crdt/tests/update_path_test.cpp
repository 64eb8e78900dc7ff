// The update path that sync takes: a peer's update into a document loaded
// from its snapshot. Every export a test makes is reloaded into an empty
// document.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crdt/tests/note_doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

Bytes data_file(const std::string& name) {
  std::ifstream in(std::string(VAEL_SOURCE_DIR) + "/crdt/tests/data/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Blobs of a randomized three-peer exchange: the receiver's snapshot, then
// another peer's update. Loading the snapshot leaves the graph unparsed;
// computing the update's versions parses blocks while nodes of the walk
// are held, and those parses cut nodes the walk already visited.
TEST(UpdatePath, APeersUpdateIntoASnapshotLoadedDocument) {
  for (const std::string pair : {"a", "b"}) {
    SCOPED_TRACE(pair);
    const Bytes snapshot = data_file(pair + "-receiver-snapshot.bin");
    const Bytes update = data_file(pair + "-update.bin");

    RuvoDoc from_snapshot;
    ASSERT_TRUE(from_snapshot.import(snapshot));
    auto r = from_snapshot.import(update);
    ASSERT_TRUE(r) << r.error().message();

    // The same history delivered as updates reads the same.
    RuvoDoc from_updates;
    ASSERT_TRUE(from_updates.import(exported(from_snapshot, ExportMode::updates({}))));
    EXPECT_EQ(note_value(from_updates), note_value(from_snapshot));
    EXPECT_EQ(from_updates.oplog_vv(), from_snapshot.oplog_vv());
    EXPECT_TRUE(exports_reload(from_snapshot));
  }
}

}  // namespace
}  // namespace vael::crdt
