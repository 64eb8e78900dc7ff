/*
 * Pins the exact wording of the messages and debug forms of the engine's errors, and the
 * conversions between error types. CrdtError is built through named factories, or through of and
 * with_text for a bare kind, and then read back by message, name, debug and the payload accessors.
 * TreeError and ExportError get the same treatment, including a tree error carried as the cause of
 * a CrdtError. Strings are mostly compared whole, so a change of wording needs its expectation
 * changed too.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "crdt/common/error.hpp"

namespace vael::crdt {
namespace {

using K = CrdtError::Kind;

// Each case pairs an error with its full message. Arguments need not appear in the order they are
// passed: unmatched_context(1, 2) prints the 2 first, and the id {42, 7} is peer 42 and counter 7,
// printed as 7@42. An empty text keeps its parentheses, as in "Cannot find ()". Some fields stay
// out of the message, such as the 3 given to utf8_in_unicode_code_point. Messages are not unique
// either: frontiers_not_found and undo_invalid_id_span read the same, so only the kind tells them
// apart.
TEST(CrdtError, Messages) {
  struct Case {
    CrdtError e;
    const char* message;
  } cases[] = {
      {CrdtError::unmatched_context(1, 2), "Context's client_id(2) does not match Container's client_id(1)"},
      {CrdtError::of(K::DecodeVersionVectorError), "Decode error: Version vector error. Please provide correct version."},
      {CrdtError::decode_error(""), "Decode error: ()"},
      {CrdtError::of(K::DecodeDataCorruptionError),
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due to "
       "a breaking change."},
      {CrdtError::of(K::DecodeChecksumMismatchError), "Decode error: Checksum mismatch. The data is corrupted."},
      {CrdtError::incompatible_future_encoding(3),
       "Decode error: Encoding version \"3\" is incompatible. Ruvo's encoding is backward compatible but not "
       "forward compatible. Please upgrade the version of Ruvo to support this version of the exported data."},
      {CrdtError::with_text(K::JsError, ""), "Js error ()"},
      {CrdtError::of(K::LockError), "Cannot get lock or the lock is poisoned"},
      {CrdtError::of(K::DuplicatedTransactionError), "Each AppState can only have one transaction at a time"},
      {CrdtError::not_found(""), "Cannot find ()"},
      {CrdtError::with_text(K::TransactionError, "x"), "Transaction error (x)"},
      {CrdtError::out_of_bound(5, 3, ""), "Index out of bound. The given pos is 5, but the length is 3. "},
      {CrdtError::used_op_id({42, 7}),
       "Every op id should be unique. ID 7@42 has been used. You should use a new PeerID to edit the content. "},
      {CrdtError::concurrent_ops_with_same_peer_id(18446744073709551615ull, -1, 5),
       "Concurrent ops with the same peer id is not allowed. PeerID: 18446744073709551615, LastCounter: -1, "
       "CurrentCounter: 5"},
      {CrdtError::tree_error(TreeError::cyclic_move_error()),
       "Movable Tree Error: `Cycle move` occurs when moving tree nodes."},
      {CrdtError::arg_err(""), "Invalid argument ()"},
      {CrdtError::of(K::AutoCommitNotStarted),
       "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled."},
      {CrdtError::style_config_missing("bold"),
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration "
       "using `configTextStyle` on your Ruvo doc."},
      {CrdtError::unknown(""), "Unknown Error ()"},
      {CrdtError::frontiers_not_found({1, 2}), "The given ID (2@1) is not contained by the doc"},
      {CrdtError::of(K::ImportWhenInTxn), "Cannot import when the doc is in a transaction"},
      {CrdtError::misuse_detached_container("insert"),
       "The given method (insert) is not allowed when the container is detached. You should insert the container "
       "to the doc first."},
      {CrdtError::not_implemented("gc"), "Not implemented: gc"},
      {CrdtError::of(K::ReattachAttachedContainer), "Reattach a container that is already attached"},
      {CrdtError::of(K::EditWhenDetached), "Edit is not allowed when the doc is in the detached mode."},
      {CrdtError::undo_invalid_id_span({1, 2}), "The given ID (2@1) is not contained by the doc"},
      {CrdtError::undo_with_different_peer_id(1, 2), "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {CrdtError::of(K::UndoGroupAlreadyStarted), "There is already an active undo group, call `group_end` first"},
      {CrdtError::of(K::InvalidJsonSchema), "There is no active undo group, call `group_start` first"},
      {CrdtError::utf8_in_unicode_code_point(3), "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {CrdtError::utf16_in_unicode_code_point(3),
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {CrdtError::end_index_less_than_start_index(5, 2), "The end index cannot be less than the start index"},
      {CrdtError::of(K::InvalidRootContainerName), "Invalid root container name! Don't include '/' or '\\0'"},
      {CrdtError::of(K::ImportUpdatesThatDependsOnOutdatedVersion),
       "Import Failed: The dependencies of the importing updates are not included in the shallow history of the "
       "doc."},
      {CrdtError::of(K::SwitchToVersionBeforeShallowRoot),
       "You cannot switch a document to a version before the shallow history's start version."},
      {CrdtError::container_deleted(ContainerID::normal(42, 7, ContainerType::Kind::Text)),
       "The container cid:7@42:Text is deleted. You cannot apply the op on a deleted container."},
      {CrdtError::of(K::InvalidPeerID),
       "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value"},
      {CrdtError::containers_not_found({}), "The containers [] are not found in the doc"},
      {CrdtError::containers_not_found({ContainerID::root("a", ContainerType::Kind::Map),
                                        ContainerID::normal(1, 2, ContainerType::Kind::List)}),
       "The containers [Root(\"a\" Map), Normal(List 2@1)] are not found in the doc"},
      {CrdtError::of(K::ImportUnsupportedEncodingMode), "Import failed: Deprecated encoding mode"},
  };
  // The name is printed on failure because the cases carry no label of their own.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.message) << c.e.name();
}

TEST(CrdtError, EveryMemberHasItsName) {
  EXPECT_EQ(CrdtError::of(K::UTF8InUnicodeCodePoint).name(), "UTF8InUnicodeCodePoint");
  EXPECT_EQ(CrdtError::of(K::ImportUnsupportedEncodingMode).name(), "ImportUnsupportedEncodingMode");
  // Every member, with its fields zero or empty, has both forms.
  for (int i = 0; i < CrdtError::kMemberCount; ++i) {
    // The cast relies on the members being numbered from 0 up to kMemberCount - 1 without gaps. of
    // accepts kinds that carry fields too and leaves those fields zero or empty.
    const CrdtError e = CrdtError::of(K(i));
    EXPECT_FALSE(e.name().empty()) << i;
    EXPECT_FALSE(e.message().empty()) << e.name();
    // With a start position of 0, rfind can match only at the front, so this tests that the debug
    // form begins with the name.
    EXPECT_EQ(e.debug().rfind(e.name(), 0), 0u) << e.debug();
  }
}

TEST(CrdtError, NamedPayloads) {
  const auto c = CrdtError::concurrent_ops_with_same_peer_id(7, -1, 5);
  // payload gives a pointer to the fields when the error holds that type and null otherwise, as
  // the Text lookup below shows. The ASSERT stops the test before a null pointer would be read.
  const auto* ops = c.payload<crdt_error::ConcurrentOps>();
  ASSERT_NE(ops, nullptr);
  // The counters are signed, so -1 has to come back as -1.
  EXPECT_EQ(std::tuple(ops->peer, ops->last_counter, ops->current), std::tuple(PeerID(7), Counter(-1), Counter(5)));
  EXPECT_EQ(c.payload<crdt_error::Text>(), nullptr);

  const auto o = CrdtError::out_of_bound(5, 3, "here");
  EXPECT_EQ(o.payload<crdt_error::OutOfBound>()->len, 3u);
  // text also reaches the info field of an out-of-bound error, not only the payload of the plain
  // text members. A kind without text gives an empty string.
  EXPECT_EQ(o.text(), "here");
  EXPECT_EQ(CrdtError::of(K::LockError).text(), "");
  // Two different kinds answer id with the ID they were built from.
  EXPECT_EQ(CrdtError::frontiers_not_found({1, 2}).id(), (ID{1, 2}));
  EXPECT_EQ(CrdtError::undo_invalid_id_span({3, 4}).id(), (ID{3, 4}));
  // A kind without an id returns the default ID, so the value alone does not show that an id was
  // stored.
  EXPECT_EQ(CrdtError::of(K::LockError).id(), ID{});
  const auto d = CrdtError::container_deleted(ContainerID::root("m", ContainerType::Kind::Map));
  ASSERT_NE(d.container(), nullptr);
  EXPECT_EQ(*d.container(), ContainerID::root("m", ContainerType::Kind::Map));
  // container returns null for a kind that holds none, so callers must test the pointer before
  // using it.
  EXPECT_EQ(CrdtError::of(K::LockError).container(), nullptr);
  // Copies share the container fields.
  const CrdtError copy = d;
  // The pointers themselves are compared, so a deep copy with an equal id would fail here.
  EXPECT_EQ(copy.container(), d.container());
}

// Google Test runs suites whose names end in DeathTest before the others, which keeps the forking
// ahead of tests that may start threads.
TEST(CrdtErrorDeathTest, TextOnlyForTextMembers) {
  // LockError has no text field, so with_text stops the process instead of dropping the text.
  // JsError and TransactionError accept one in the message cases above. The second argument is a
  // pattern matched against the error output of the dying process.
  EXPECT_DEATH(CrdtError::with_text(K::LockError, "x"), "another member's fields");
}

TEST(CrdtError, DebugForms) {
  // The debug form has three shapes: a bare name without fields, Name(x) for a single unnamed
  // field, and Name { field: x } for named ones.
  EXPECT_EQ(CrdtError::of(K::LockError).debug(), "LockError");
  // The debug form quotes and escapes text, so a"b comes out with a backslash before the inner
  // quote.
  EXPECT_EQ(CrdtError::decode_error("a\"b").debug(), "DecodeError(\"a\\\"b\")");
  EXPECT_EQ(CrdtError::unmatched_context(1, 2).debug(), "UnmatchedContext { expected: 1, found: 2 }");
  EXPECT_EQ(CrdtError::frontiers_not_found({1, 2}).debug(), "FrontiersNotFound(2@1)");
  EXPECT_EQ(CrdtError::undo_invalid_id_span({1, 2}).debug(), "UndoInvalidIdSpan(2@1)");
  // Nested errors print in their own debug form, so the tree error and its TreeID both appear in
  // full inside the outer parentheses.
  EXPECT_EQ(CrdtError::tree_error(TreeError::tree_node_not_exist({1, 2})).debug(),
            "TreeError(TreeNodeNotExist(TreeID { peer: 1, counter: 2 }))");
  // The container prints as Root("m" Map), not in the cid: form that message uses.
  EXPECT_EQ(CrdtError::container_deleted(ContainerID::root("m", ContainerType::Kind::Map)).debug(),
            "ContainerDeleted { container: Root(\"m\" Map) }");
  // Passing true selects the indented form: one field per line, four spaces in, with a comma after
  // the last field as well.
  EXPECT_EQ(CrdtError::out_of_bound(1, 2, "i").debug(true),
            "OutOfBound {\n    pos: 1,\n    len: 2,\n    info: \"i\",\n}");
  EXPECT_EQ(CrdtError::decode_error("x").debug(true), "DecodeError(\n    \"x\",\n)");
  EXPECT_EQ(CrdtError::style_config_missing("bold").debug(), "StyleConfigMissing(InternalString(\"bold\"))");
  // Here the field is called current, while the message labels the same number CurrentCounter.
  EXPECT_EQ(CrdtError::concurrent_ops_with_same_peer_id(1, -2, 3).debug(),
            "ConcurrentOpsWithSamePeerID { peer: 1, last_counter: -2, current: 3 }");
}

TEST(CrdtError, Cause) {
  auto e = CrdtError::tree_error(TreeError::invalid_parent());
  // The pointer is read on the next line, so a null cause has to end the test here.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind(), TreeError::Kind::InvalidParent);
  // An error that wraps no tree error has a null cause.
  EXPECT_EQ(CrdtError::of(K::LockError).cause(), nullptr);
}

// The message must name the source file of the caller, which shows that the position is taken at
// the call. Renaming this test file breaks the second check, but moving the test within the file
// does not, since the line number after the colon is left open.
TEST(CrdtError, OutOfBoundHere) {
  auto e = CrdtError::out_of_bound_here(1, 0);
  EXPECT_NE(e.message().find("Position: "), std::string::npos);
  EXPECT_NE(e.message().find("error_test.cpp:"), std::string::npos);
}

// index_out_of_bound takes the length first and the index second, the other way round from
// CrdtError::out_of_bound, which takes the position first. With (3, 9) the message therefore
// prints index 9 and length 3.
TEST(TreeError, MessagesAndDebug) {
  TreeID id{1, 2};
  EXPECT_EQ(TreeError::invalid_parent().message(), "The provided parent id is invalid");
  EXPECT_EQ(TreeError::tree_node_parent_not_found(id).message(),
            "The parent of tree node is not found TreeID { peer: 1, counter: 2 }");
  // TreeID appears twice because the message's own word is followed by the id's debug form, which
  // starts with the type name.
  EXPECT_EQ(TreeError::tree_node_not_exist(id).message(), "TreeID TreeID { peer: 1, counter: 2 } doesn't exist");
  EXPECT_EQ(TreeError::index_out_of_bound(3, 9).message(), "The index(9) should be <= the length of children (3)");
  EXPECT_EQ(TreeError::index_out_of_bound(3, 9).debug(), "IndexOutOfBound { len: 3, index: 9 }");
  EXPECT_EQ(TreeError::fractional_index_not_enabled().message(),
            "Fractional index is not enabled, you should enable it first by `RuvoTree::set_enable_fractional_index`");
  EXPECT_EQ(TreeError::tree_node_deleted_or_not_exist(id).message(),
            "TreeID TreeID { peer: 1, counter: 2 } is deleted or does not exist");
  EXPECT_EQ(TreeError::cyclic_move_error().debug(), "CyclicMoveError");
}

// convert_crdt_error sorts errors into groups. not_found and frontiers_not_found both become the
// frontiers message, with the text or the id at its end. The others shown become "Export failed: "
// followed by a text.
TEST(ExportError, MessagesAndConversion) {
  EXPECT_EQ(ExportError::shallow_snapshot_incompatible().message(),
            "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
            "snapshots for storage.");
  EXPECT_EQ(ExportError::unknown_container().message(),
            "Cannot export shallow snapshot with unknown container type. Please upgrade the Ruvo version.");
  EXPECT_EQ(convert_crdt_error(CrdtError::not_found("x")).message(), "The frontiers are not found in this doc: x");
  // The id {1, 2} is turned into the text 2@1, counter first.
  EXPECT_EQ(convert_crdt_error(CrdtError::frontiers_not_found({1, 2})).message(),
            "The frontiers are not found in this doc: 2@1");
  // An error without a text of its own contributes its whole message.
  EXPECT_EQ(convert_crdt_error(CrdtError::of(K::LockError)).message(),
            "Export failed: Cannot get lock or the lock is poisoned");
  // An unknown error hands over only its inner text: the result ends in t, not in "Unknown Error
  // (t)".
  EXPECT_EQ(convert_crdt_error(CrdtError::unknown("t")).message(), "Export failed: t");
  EXPECT_EQ(ExportError::internal_error("t").debug(), "InternalError(\"t\")");
}

// The flag picks the kind of the result. True gives a DecodeError whose text gains the prefix
// "Failed to decode Columnar: ", while false gives an unknown error with the text unchanged.
TEST(CrdtError, FromColumnar) {
  auto overflow = CrdtError::from_columnar_parts(true, "overflow error");
  EXPECT_EQ(overflow.kind(), K::DecodeError);
  EXPECT_EQ(overflow.message(), "Decode error: (Failed to decode Columnar: overflow error)");
  auto enc = CrdtError::from_columnar_parts(false, "`x` during columnar encoding");
  EXPECT_EQ(enc.message(), "Unknown Error (`x` during columnar encoding)");
  // This route also ends in a decode error but adds no columnar prefix.
  EXPECT_EQ(CrdtError::decode_error_from_text("bad state").message(), "Decode error: (bad state)");
}

// With backtraces off, the result is just the text and file:line:column, with nothing after it.
TEST(FormatWithBacktrace, SwitchedOff) {
  EXPECT_EQ(format_with_backtrace("boom", "a/b.cpp", 12, 5), "boom at a/b.cpp:12:5");
}

}  // namespace
}  // namespace vael::crdt
