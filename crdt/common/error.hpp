#pragma once

// The CRDT engine's error enumerations. Each member carries fixed fields;
// the message is built from them only when message() is asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

class TreeError {
 public:
  enum class Kind : std::uint8_t {
    CyclicMoveError,
    InvalidParent,
    TreeNodeParentNotFound,
    TreeNodeNotExist,
    IndexOutOfBound,
    FractionalIndexNotEnabled,
    TreeNodeDeletedOrNotExist,
  };
  TreeError() = default;
  static TreeError cyclic_move_error() { return TreeError(Kind::CyclicMoveError); }
  static TreeError invalid_parent() { return TreeError(Kind::InvalidParent); }
  static TreeError tree_node_parent_not_found(TreeID id) { return TreeError(Kind::TreeNodeParentNotFound, id); }
  static TreeError tree_node_not_exist(TreeID id) { return TreeError(Kind::TreeNodeNotExist, id); }
  static TreeError index_out_of_bound(std::uint64_t len, std::uint64_t index) {
    TreeError e(Kind::IndexOutOfBound);
    e.len_ = len;
    e.index_ = index;
    return e;
  }
  static TreeError fractional_index_not_enabled() { return TreeError(Kind::FractionalIndexNotEnabled); }
  static TreeError tree_node_deleted_or_not_exist(TreeID id) { return TreeError(Kind::TreeNodeDeletedOrNotExist, id); }

  Kind kind() const { return kind_; }
  TreeID tree_id() const { return id_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t index() const { return index_; }
  std::string message() const;
  std::string debug(bool alternate = false) const;
  friend bool operator==(const TreeError&, const TreeError&) = default;

 private:
  explicit TreeError(Kind k, TreeID id = {}) : kind_(k), id_(id) {}
  Kind kind_ = Kind::CyclicMoveError;
  TreeID id_;
  std::uint64_t len_ = 0;
  std::uint64_t index_ = 0;
};

// The fields of the CrdtError members that carry any, one struct per shape.
namespace crdt_error {
struct Text {  // DecodeError, JsError, NotFoundError, TransactionError, ArgErr, Unknown
  std::string text;
};
struct UnmatchedContext {
  PeerID expected = 0;
  PeerID found = 0;
};
struct EncodingVersion {  // IncompatibleFutureEncodingError
  std::uint64_t version = 0;
};
struct OutOfBound {
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  std::string info;  // conventionally "Position: <file>:<line>"
};
struct OpId {  // UsedOpID, FrontiersNotFound, UndoInvalidIdSpan
  ID id;
};
struct ConcurrentOps {  // ConcurrentOpsWithSamePeerID
  PeerID peer = 0;
  Counter last_counter = 0;
  Counter current = 0;
};
struct StyleKey {  // StyleConfigMissing
  InternalString key;
};
struct Method {  // MisuseDetachedContainer; a literal of the raising site
  std::string_view method;
};
struct Feature {  // NotImplemented; a literal of the raising site
  std::string_view what;
};
struct PeerChange {  // UndoWithDifferentPeerId
  PeerID expected = 0;
  PeerID actual = 0;
};
struct CodePoint {  // UTF8InUnicodeCodePoint, UTF16InUnicodeCodePoint
  std::uint64_t pos = 0;
};
struct IndexRange {  // EndIndexLessThanStartIndex
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// The container fields sit behind a pointer, which keeps every error small;
// they are never null.
struct DeletedContainer {  // ContainerDeleted
  std::shared_ptr<const ContainerID> container;
};
struct MissingContainers {  // ContainersNotFound
  std::shared_ptr<const std::vector<ContainerID>> containers;
};
// TreeError carries the tree's own error as its payload.
using Payload = std::variant<std::monostate, Text, UnmatchedContext, EncodingVersion, OutOfBound, OpId,
                             ConcurrentOps, TreeError, StyleKey, Method, Feature, PeerChange, CodePoint,
                             IndexRange, DeletedContainer, MissingContainers>;
}  // namespace crdt_error

class CrdtError {
 public:
  enum class Kind : std::uint8_t {
    UnmatchedContext,
    DecodeVersionVectorError,
    DecodeError,
    DecodeDataCorruptionError,
    DecodeChecksumMismatchError,
    IncompatibleFutureEncodingError,
    JsError,
    LockError,
    DuplicatedTransactionError,
    NotFoundError,
    TransactionError,
    OutOfBound,
    UsedOpID,
    ConcurrentOpsWithSamePeerID,
    TreeError,
    ArgErr,
    AutoCommitNotStarted,
    StyleConfigMissing,
    Unknown,
    FrontiersNotFound,
    ImportWhenInTxn,
    MisuseDetachedContainer,
    NotImplemented,
    ReattachAttachedContainer,
    EditWhenDetached,
    UndoInvalidIdSpan,
    UndoWithDifferentPeerId,
    UndoGroupAlreadyStarted,
    InvalidJsonSchema,
    UTF8InUnicodeCodePoint,
    UTF16InUnicodeCodePoint,
    EndIndexLessThanStartIndex,
    InvalidRootContainerName,
    ImportUpdatesThatDependsOnOutdatedVersion,
    SwitchToVersionBeforeShallowRoot,
    ContainerDeleted,
    InvalidPeerID,
    ContainersNotFound,
    ImportUnsupportedEncodingMode,
  };
  static constexpr int kMemberCount = 39;
  using Payload = crdt_error::Payload;

  // Any member; one with fields gets them zero or empty.
  static CrdtError of(Kind k);
  // Members with one text field (DecodeError, JsError, NotFoundError,
  // TransactionError, ArgErr, Unknown).
  static CrdtError with_text(Kind k, std::string text);

  static CrdtError unmatched_context(PeerID expected, PeerID found);
  static CrdtError decode_error(std::string text);
  // A DecodeError holding an owned copy of `message`.
  static CrdtError decode_error_from_text(std::string_view message);
  static CrdtError incompatible_future_encoding(std::uint64_t version);
  static CrdtError not_found(std::string text);
  static CrdtError unknown(std::string text);
  static CrdtError arg_err(std::string text);
  // info conventionally "Position: <file>:<line>" (see out_of_bound_here).
  static CrdtError out_of_bound(std::uint64_t pos, std::uint64_t len, std::string info);
  static CrdtError out_of_bound_here(std::uint64_t pos, std::uint64_t len,
                                     std::source_location loc = std::source_location::current());
  static CrdtError used_op_id(ID id);
  static CrdtError concurrent_ops_with_same_peer_id(PeerID peer, Counter last_counter, Counter current);
  static CrdtError tree_error(TreeError e);
  static CrdtError style_config_missing(InternalString key);
  static CrdtError frontiers_not_found(ID id);
  // `method` must be a literal (the error refers to it).
  static CrdtError misuse_detached_container(std::string_view method);
  static CrdtError not_implemented(std::string_view what);  // a literal
  static CrdtError undo_invalid_id_span(ID id);
  static CrdtError undo_with_different_peer_id(PeerID expected, PeerID actual);
  static CrdtError utf8_in_unicode_code_point(std::uint64_t pos);
  static CrdtError utf16_in_unicode_code_point(std::uint64_t pos);
  static CrdtError end_index_less_than_start_index(std::uint64_t start, std::uint64_t end);
  static CrdtError container_deleted(ContainerID container);
  static CrdtError containers_not_found(std::vector<ContainerID> containers);
  // The record codec's failures reach the engine as DecodeError.
  static CrdtError from_record(RecordError e);
  // The column codecs' conversion: decode-side kinds (ColumnarDecodeError,
  // RleEncodeError, RleDecodeError, OverflowError) give DecodeError with
  // "Failed to decode Columnar: <text>"; all others give Unknown(<text>).
  // `codec_text` is the codec error's text form.
  static CrdtError from_columnar_parts(bool decode_side, std::string codec_text);

  Kind kind() const { return kind_; }
  std::string_view name() const;
  // The member's fields: `payload<crdt_error::OutOfBound>()` is null unless
  // the member carries that struct.
  const Payload& payload() const { return payload_; }
  template <class P>
  const P* payload() const {
    return std::get_if<P>(&payload_);
  }
  // The text of a text member, or OutOfBound's info; empty otherwise.
  const std::string& text() const;
  const TreeError* cause() const { return payload<TreeError>(); }
  // The ID of UsedOpID, FrontiersNotFound and UndoInvalidIdSpan; {} otherwise.
  ID id() const;
  const ContainerID* container() const;  // ContainerDeleted only

  std::string message() const;
  std::string debug(bool alternate = false) const;
  friend bool operator==(const CrdtError& x, const CrdtError& y) { return x.debug() == y.debug(); }

 private:
  // The one constructor: a payload that does not fit the member is fatal.
  CrdtError(Kind k, Payload p);
  Kind kind_;
  Payload payload_;  // the member's fields (see crdt_error)
};

class ExportError {
 public:
  enum class Kind : std::uint8_t { FrontiersNotFound, ShallowSnapshotIncompatibleWithOldFormat, UnknownContainer, InternalError };
  static ExportError frontiers_not_found(std::string text) { return ExportError(Kind::FrontiersNotFound, std::move(text)); }
  static ExportError shallow_snapshot_incompatible() { return ExportError(Kind::ShallowSnapshotIncompatibleWithOldFormat, {}); }
  static ExportError unknown_container() { return ExportError(Kind::UnknownContainer, {}); }
  static ExportError internal_error(std::string text) { return ExportError(Kind::InternalError, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  std::string debug(bool alternate = false) const;
  const TreeError* cause() const { return nullptr; }
  friend bool operator==(const ExportError&, const ExportError&) = default;

 private:
  ExportError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

ExportError convert_crdt_error(CrdtError e);

// The kinds the core's errors carry: bytes that do not decode are Damaged, a
// bad argument InvalidInput, the rest Other. The engine's "not found" members
// name things inside a document, not the document, so they stay Other.
ErrorKind error_kind(const CrdtError& e);

// "<message> at <file>:<line>:<column>", plus "\nBacktrace:\n" and a
// backtrace when VAEL_CRDT_BACKTRACE is set to a non-empty value other than "0".
std::string format_with_backtrace(std::string message, std::string_view file, std::uint32_t line,
                                  std::uint32_t column);
std::string format_with_backtrace(std::string message,
                                  std::source_location loc = std::source_location::current());

bool debug_fmt(Formatter& f, const TreeError& e);
bool debug_fmt(Formatter& f, const CrdtError& e);
bool debug_fmt(Formatter& f, const ExportError& e);

}  // namespace vael::crdt
