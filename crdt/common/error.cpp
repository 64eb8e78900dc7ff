/*
 * Builds the engine's error values and turns them into two kinds of text: a sentence for people
 * and a diagnostic form that shows the kind's name with its fields. A CrdtError pairs a kind with
 * a payload variant; the factories fill both, and the constructor checks that they belong
 * together, which lets the later switches read the payload without testing it again. Diagnostic
 * forms go through the Formatter builders into a string. Export code narrows a CrdtError to an
 * ExportError, and error_kind sorts one into a coarse class for callers that need no detail.
 */
#include "crdt/common/error.hpp"

#include <execinfo.h>

#include <cstdlib>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

using K = CrdtError::Kind;

// Indexed by the numeric value of the kind, so the order here must match the enumeration exactly;
// inserting a member in the middle of one means doing the same in the other. The array size comes
// from kMemberCount: a surplus name does not compile, but a forgotten one only leaves an empty
// name at the end.
constexpr std::string_view kCrdtNames[CrdtError::kMemberCount] = {
    "UnmatchedContext", "DecodeVersionVectorError", "DecodeError", "DecodeDataCorruptionError",
    "DecodeChecksumMismatchError", "IncompatibleFutureEncodingError", "JsError", "LockError",
    "DuplicatedTransactionError", "NotFoundError", "TransactionError", "OutOfBound", "UsedOpID",
    "ConcurrentOpsWithSamePeerID", "TreeError", "ArgErr", "AutoCommitNotStarted", "StyleConfigMissing",
    "Unknown", "FrontiersNotFound", "ImportWhenInTxn", "MisuseDetachedContainer", "NotImplemented",
    "ReattachAttachedContainer", "EditWhenDetached", "UndoInvalidIdSpan", "UndoWithDifferentPeerId",
    "UndoGroupAlreadyStarted", "InvalidJsonSchema", "UTF8InUnicodeCodePoint", "UTF16InUnicodeCodePoint",
    "EndIndexLessThanStartIndex", "InvalidRootContainerName", "ImportUpdatesThatDependsOnOutdatedVersion",
    "SwitchToVersionBeforeShallowRoot", "ContainerDeleted", "InvalidPeerID", "ContainersNotFound",
    "ImportUnsupportedEncodingMode"};

// Indexed by TreeError's kind. The size is deduced from the list, so the compiler does not notice
// when a kind is added without its name, and the lookup would then read past the end.
constexpr std::string_view kTreeNames[] = {"CyclicMoveError",         "InvalidParent",
                                           "TreeNodeParentNotFound",  "TreeNodeNotExist",
                                           "IndexOutOfBound",         "FractionalIndexNotEnabled",
                                           "TreeNodeDeletedOrNotExist"};

// Indexed by ExportError's kind, under the same ordering rule as the tables above.
constexpr std::string_view kExportNames[] = {"FrontiersNotFound", "ShallowSnapshotIncompatibleWithOldFormat",
                                             "UnknownContainer", "InternalError"};

// Runs a form writer against a fresh string and returns what it wrote. The writer's bool result
// can be dropped because StringSink's write reports success each time, so no form is cut short
// here.
template <class F>
std::string render(bool alternate, F&& body) {
  std::string out;
  StringSink sink(out);
  Formatter f(sink, FmtOptions{alternate, HexMode::None});
  body(f);
  return out;
}

// Writes the containers as a bracketed list through each one's own diagnostic form; an empty list
// gives "[]". It takes the caller's formatter, so it serves both the one-line list inside a
// message and the nested field of a diagnostic form.
bool containers_debug(Formatter& f, const std::vector<ContainerID>& list) {
  auto l = debug_list(f);
  for (const auto& c : list) l.entry(c);
  return l.finish();
}

}  // namespace

// ---- TreeError --------------------------------------------------------------

std::string TreeError::message() const {
  // There is no default case, so a compiler with switch warnings can point out a kind that has no
  // text. The empty string after the switch is reached only by a value outside the enumeration.
  switch (kind_) {
    case Kind::CyclicMoveError: return "`Cycle move` occurs when moving tree nodes.";
    case Kind::InvalidParent: return "The provided parent id is invalid";
    case Kind::TreeNodeParentNotFound: return "The parent of tree node is not found " + to_debug(id_);
    case Kind::TreeNodeNotExist: return "TreeID " + to_debug(id_) + " doesn't exist";
    case Kind::IndexOutOfBound:
      // With index 5 and length 3 this reads "The index(5) should be <= the length of children
      // (3)". An index equal to the length is within the stated limit, since it names the place
      // after the last child.
      return "The index(" + std::to_string(index_) + ") should be <= the length of children (" +
             std::to_string(len_) + ")";
    case Kind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by "
             "`RuvoTree::set_enable_fractional_index`";
    case Kind::TreeNodeDeletedOrNotExist: return "TreeID " + to_debug(id_) + " is deleted or does not exist";
  }
  return {};
}

// Kinds tied to a node print as a tuple around the tree id, the index error prints as a structure
// with len before index, and the rest print as the bare name. In the compact layout, index 5 and
// length 3 give "IndexOutOfBound { len: 3, index: 5 }".
bool debug_fmt(Formatter& f, const TreeError& e) {
  std::string_view name = kTreeNames[int(e.kind())];
  switch (e.kind()) {
    case TreeError::Kind::TreeNodeParentNotFound:
    case TreeError::Kind::TreeNodeNotExist:
    case TreeError::Kind::TreeNodeDeletedOrNotExist: return DebugTuple(f, name).field(e.tree_id()).finish();
    case TreeError::Kind::IndexOutOfBound:
      return DebugStruct(f, name).field("len", e.len()).field("index", e.index()).finish();
    default: return f.write(name);
  }
}

std::string TreeError::debug(bool alternate) const {
  return render(alternate, [&](Formatter& f) { return debug_fmt(f, *this); });
}

// ---- CrdtError ---------------------------------------------------------------

namespace {

// Each member's payload, with its fields zero or empty: the one place that
// says which struct a member carries.
CrdtError::Payload empty_payload(K k) {
  namespace p = crdt_error;
  // The constructor compares only the variant index of this result, so the field values here
  // matter just to CrdtError::of. A kind that gains a payload must be listed, because the default
  // says it carries nothing and the constructor would then refuse the new struct. The two
  // container payloads come back with null pointers, which of() has to fill.
  switch (k) {
    case K::DecodeError:
    case K::JsError:
    case K::NotFoundError:
    case K::TransactionError:
    case K::ArgErr:
    case K::Unknown: return p::Text{};
    case K::UnmatchedContext: return p::UnmatchedContext{};
    case K::IncompatibleFutureEncodingError: return p::EncodingVersion{};
    case K::OutOfBound: return p::OutOfBound{};
    case K::UsedOpID:
    case K::FrontiersNotFound:
    case K::UndoInvalidIdSpan: return p::OpId{};
    case K::ConcurrentOpsWithSamePeerID: return p::ConcurrentOps{};
    case K::TreeError: return TreeError{};
    case K::StyleConfigMissing: return p::StyleKey{};
    case K::MisuseDetachedContainer: return p::Method{};
    case K::NotImplemented: return p::Feature{};
    case K::UndoWithDifferentPeerId: return p::PeerChange{};
    case K::UTF8InUnicodeCodePoint:
    case K::UTF16InUnicodeCodePoint: return p::CodePoint{};
    case K::EndIndexLessThanStartIndex: return p::IndexRange{};
    case K::ContainerDeleted: return p::DeletedContainer{};
    case K::ContainersNotFound: return p::MissingContainers{};
    default: return std::monostate{};
  }
}

}  // namespace

// Enforces the pairing that the readers below rely on: the payload must hold the same alternative
// that empty_payload names for the kind. An OpId passed with DecodeError, for instance, ends in
// vael::fatal. The checks read payload_ rather than p, which has already been moved from.
CrdtError::CrdtError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {
  if (payload_.index() != empty_payload(k).index()) vael::fatal("CrdtError member built with another member's fields");
  const auto* d = payload<crdt_error::DeletedContainer>();
  const auto* m = payload<crdt_error::MissingContainers>();
  // The message and diagnostic code dereferences these pointers without a test, so a null one is
  // stopped here, at construction.
  if ((d && !d->container) || (m && !m->containers)) vael::fatal("CrdtError container field is null");
}

// Makes an error from its kind alone, with zero or empty fields. Kinds without a payload lose
// nothing by this; for the others the text will show the placeholder values.
CrdtError CrdtError::of(Kind k) {
  Payload p = empty_payload(k);
  // The constructor rejects null container pointers, so an empty object is put in place first.
  // Both pointers refer into p, so this has to happen before p is moved.
  if (auto* d = std::get_if<crdt_error::DeletedContainer>(&p)) d->container = std::make_shared<const ContainerID>();
  if (auto* m = std::get_if<crdt_error::MissingContainers>(&p))
    m->containers = std::make_shared<const std::vector<ContainerID>>();
  return CrdtError(k, std::move(p));
}

// The named members; each builds its payload here, so that callers parse
// one declaration each and not the payload variant's conversions.
CrdtError CrdtError::with_text(Kind k, std::string text) {
  // Only for the kinds that empty_payload maps to Text. Another kind, such as OutOfBound, compiles
  // but is stopped by the constructor's payload check.
  return CrdtError(k, crdt_error::Text{std::move(text)});
}
CrdtError CrdtError::unmatched_context(PeerID expected, PeerID found) {
  return CrdtError(Kind::UnmatchedContext, crdt_error::UnmatchedContext{expected, found});
}
CrdtError CrdtError::decode_error(std::string text) {
  return with_text(Kind::DecodeError, std::move(text));
}
CrdtError CrdtError::decode_error_from_text(std::string_view message) {
  return decode_error(std::string(message));
}
CrdtError CrdtError::incompatible_future_encoding(std::uint64_t version) {
  return CrdtError(Kind::IncompatibleFutureEncodingError, crdt_error::EncodingVersion{version});
}
CrdtError CrdtError::not_found(std::string text) {
  return with_text(Kind::NotFoundError, std::move(text));
}
CrdtError CrdtError::unknown(std::string text) {
  return with_text(Kind::Unknown, std::move(text));
}
CrdtError CrdtError::arg_err(std::string text) {
  return with_text(Kind::ArgErr, std::move(text));
}
CrdtError CrdtError::out_of_bound(std::uint64_t pos, std::uint64_t len, std::string info) {
  return CrdtError(Kind::OutOfBound, crdt_error::OutOfBound{pos, len, std::move(info)});
}
CrdtError CrdtError::used_op_id(ID id) {
  return CrdtError(Kind::UsedOpID, crdt_error::OpId{id});
}
CrdtError CrdtError::concurrent_ops_with_same_peer_id(PeerID peer, Counter last_counter, Counter current) {
  return CrdtError(Kind::ConcurrentOpsWithSamePeerID, crdt_error::ConcurrentOps{peer, last_counter, current});
}
CrdtError CrdtError::tree_error(TreeError e) {
  return CrdtError(Kind::TreeError, e);
}
CrdtError CrdtError::style_config_missing(InternalString key) {
  return CrdtError(Kind::StyleConfigMissing, crdt_error::StyleKey{std::move(key)});
}
CrdtError CrdtError::frontiers_not_found(ID id) {
  return CrdtError(Kind::FrontiersNotFound, crdt_error::OpId{id});
}
CrdtError CrdtError::misuse_detached_container(std::string_view method) {
  return CrdtError(Kind::MisuseDetachedContainer, crdt_error::Method{method});
}
CrdtError CrdtError::not_implemented(std::string_view what) {
  return CrdtError(Kind::NotImplemented, crdt_error::Feature{what});
}
CrdtError CrdtError::undo_invalid_id_span(ID id) {
  return CrdtError(Kind::UndoInvalidIdSpan, crdt_error::OpId{id});
}
CrdtError CrdtError::undo_with_different_peer_id(PeerID expected, PeerID actual) {
  return CrdtError(Kind::UndoWithDifferentPeerId, crdt_error::PeerChange{expected, actual});
}
CrdtError CrdtError::utf8_in_unicode_code_point(std::uint64_t pos) {
  return CrdtError(Kind::UTF8InUnicodeCodePoint, crdt_error::CodePoint{pos});
}
CrdtError CrdtError::utf16_in_unicode_code_point(std::uint64_t pos) {
  return CrdtError(Kind::UTF16InUnicodeCodePoint, crdt_error::CodePoint{pos});
}
CrdtError CrdtError::end_index_less_than_start_index(std::uint64_t start, std::uint64_t end) {
  return CrdtError(Kind::EndIndexLessThanStartIndex, crdt_error::IndexRange{start, end});
}
CrdtError CrdtError::container_deleted(ContainerID container) {
  // The container is held through a shared pointer to const, so copies of the payload share one
  // immutable object instead of duplicating it. make_shared does not return null, which satisfies
  // the constructor's check.
  return CrdtError(Kind::ContainerDeleted,
                   crdt_error::DeletedContainer{std::make_shared<const ContainerID>(std::move(container))});
}
CrdtError CrdtError::containers_not_found(std::vector<ContainerID> containers) {
  return CrdtError(Kind::ContainersNotFound, crdt_error::MissingContainers{
                                                 std::make_shared<const std::vector<ContainerID>>(std::move(containers))});
}

CrdtError CrdtError::out_of_bound_here(std::uint64_t pos, std::uint64_t len, std::source_location loc) {
  return out_of_bound(pos, len, "Position: " + std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
}

// Returns the free text of a Text payload or the info of an OutOfBound one. Other kinds get a
// reference to a static empty string, so the result is valid to bind in each case; a reference to
// real text lasts only as long as this error and its payload.
const std::string& CrdtError::text() const {
  static const std::string kNone;
  if (const auto* t = payload<crdt_error::Text>()) return t->text;
  if (const auto* o = payload<crdt_error::OutOfBound>()) return o->info;
  return kNone;
}

// Meaningful for UsedOpID, FrontiersNotFound and UndoInvalidIdSpan. For other kinds it gives a
// default ID, which cannot be told apart from a stored default, so check the kind first.
ID CrdtError::id() const {
  const auto* o = payload<crdt_error::OpId>();
  return o ? o->id : ID{};
}

// The pointer is borrowed from the payload and must not outlive it. It is null for kinds other
// than ContainerDeleted, including ContainersNotFound, whose list is reached through its payload.
const ContainerID* CrdtError::container() const {
  const auto* d = payload<crdt_error::DeletedContainer>();
  return d ? d->container.get() : nullptr;
}

// Record failures become DecodeError whatever their cause, so error_kind later classes them as
// Damaged.
CrdtError CrdtError::from_record(RecordError r) { return decode_error(std::string(record_error_message(r))); }
// The side decides the class as well as the text. On the decode side "eof" becomes a DecodeError,
// which error_kind reports as Damaged; on the encode side the codec text is kept unprefixed in an
// Unknown error, which it reports as Other.
CrdtError CrdtError::from_columnar_parts(bool decode_side, std::string codec_text) {
  if (decode_side) return decode_error("Failed to decode Columnar: " + codec_text);
  return unknown(std::move(codec_text));
}

std::string_view CrdtError::name() const { return kCrdtNames[int(kind_)]; }

namespace {
// The member's payload; the constructor has checked that it carries one.
template <class P>
const P& fields(const CrdtError& e) {
  // P must be the struct that empty_payload names for this error's kind, as the pointer is
  // dereferenced untested. Call it only inside a case that has already fixed the kind.
  return *e.payload<P>();
}
}  // namespace

// Builds the sentence for people. Each case reads just the payload that belongs to its kind, and
// with no default case a compiler can warn about a kind left out.
std::string CrdtError::message() const {
  namespace p = crdt_error;
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case K::UnmatchedContext: {
      const auto& u = fields<p::UnmatchedContext>(*this);
      // The found id comes first here, the reverse of the field order: expected 1 and found 2 give
      // "Context's client_id(2) does not match Container's client_id(1)".
      return "Context's client_id(" + n(u.found) + ") does not match Container's client_id(" + n(u.expected) + ")";
    }
    case K::DecodeVersionVectorError: return "Decode error: Version vector error. Please provide correct version.";
    case K::DecodeError: return "Decode error: (" + text() + ")";
    case K::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is "
             "incompatible due to a breaking change.";
    case K::DecodeChecksumMismatchError: return "Decode error: Checksum mismatch. The data is corrupted.";
    case K::IncompatibleFutureEncodingError:
      return "Decode error: Encoding version \"" + n(fields<p::EncodingVersion>(*this).version) +
             "\" is incompatible. Ruvo's encoding is backward compatible but not forward compatible. Please "
             "upgrade the version of Ruvo to support this version of the exported data.";
    case K::JsError: return "Js error (" + text() + ")";
    case K::LockError: return "Cannot get lock or the lock is poisoned";
    case K::DuplicatedTransactionError: return "Each AppState can only have one transaction at a time";
    case K::NotFoundError: return "Cannot find (" + text() + ")";
    case K::TransactionError: return "Transaction error (" + text() + ")";
    case K::OutOfBound: {
      const auto& o = fields<p::OutOfBound>(*this);
      return "Index out of bound. The given pos is " + n(o.pos) + ", but the length is " + n(o.len) + ". " + o.info;
    }
    case K::UsedOpID:
      return "Every op id should be unique. ID " + id().to_string() +
             " has been used. You should use a new PeerID to edit the content. ";
    case K::ConcurrentOpsWithSamePeerID: {
      const auto& c = fields<p::ConcurrentOps>(*this);
      // The counters go straight to std::to_string instead of through n, which takes an unsigned
      // 64-bit value: a negative number passed that way would print as a huge positive one.
      return "Concurrent ops with the same peer id is not allowed. PeerID: " + n(c.peer) +
             ", LastCounter: " + std::to_string(c.last_counter) + ", CurrentCounter: " + std::to_string(c.current);
    }
    case K::TreeError: return "Movable Tree Error: " + fields<TreeError>(*this).message();
    case K::ArgErr: return "Invalid argument (" + text() + ")";
    case K::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
             "enabled.";
    case K::StyleConfigMissing:
      return "Style configuration missing for \"(" + to_debug(fields<p::StyleKey>(*this).key) +
             ")\". Please provide the style configuration using `configTextStyle` on your Ruvo doc.";
    case K::Unknown: return "Unknown Error (" + text() + ")";
    // Both kinds share this sentence, so the message alone does not tell them apart; name() and
    // the diagnostic form do.
    case K::FrontiersNotFound:
    case K::UndoInvalidIdSpan: return "The given ID (" + id().to_string() + ") is not contained by the doc";
    case K::ImportWhenInTxn: return "Cannot import when the doc is in a transaction";
    case K::MisuseDetachedContainer:
      return "The given method (" + std::string(fields<p::Method>(*this).method) +
             ") is not allowed when the container is detached. You should insert the container to the doc "
             "first.";
    case K::NotImplemented: return "Not implemented: " + std::string(fields<p::Feature>(*this).what);
    case K::ReattachAttachedContainer: return "Reattach a container that is already attached";
    case K::EditWhenDetached: return "Edit is not allowed when the doc is in the detached mode.";
    case K::UndoWithDifferentPeerId: {
      const auto& u = fields<p::PeerChange>(*this);
      return "PeerID cannot be changed. Expected: " + n(u.expected) + ", Actual: " + n(u.actual);
    }
    case K::UndoGroupAlreadyStarted: return "There is already an active undo group, call `group_end` first";
    case K::InvalidJsonSchema: return "There is no active undo group, call `group_start` first";
    case K::UTF8InUnicodeCodePoint: return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case K::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case K::EndIndexLessThanStartIndex: return "The end index cannot be less than the start index";
    case K::InvalidRootContainerName: return "Invalid root container name! Don't include '/' or '\\0'";
    case K::ImportUpdatesThatDependsOnOutdatedVersion:
      return "Import Failed: The dependencies of the importing updates are not included in the shallow "
             "history of the doc.";
    case K::SwitchToVersionBeforeShallowRoot:
      return "You cannot switch a document to a version before the shallow history's start version.";
    case K::ContainerDeleted:
      // container() cannot be null in this case, because the constructor has refused a
      // ContainerDeleted error without one.
      return "The container " + container()->to_string() +
             " is deleted. You cannot apply the op on a deleted container.";
    case K::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    case K::ContainersNotFound: {
      // Uses the compact layout so that the list stays on one line inside the sentence.
      std::string list = render(
          false, [&](Formatter& f) { return containers_debug(f, *fields<p::MissingContainers>(*this).containers); });
      return "The containers " + list + " are not found in the doc";
    }
    case K::ImportUnsupportedEncodingMode: return "Import failed: Deprecated encoding mode";
  }
  return {};
}

// Writes the kind's name followed by its payload: a structure where the fields are named, a tuple
// where a single value stands alone. An OutOfBound with pos 7, len 5 and info "x" gives OutOfBound
// { pos: 7, len: 5, info: "x" }, and a DecodeError with text "bad" gives DecodeError("bad"). The
// result is false once the sink fails.
bool debug_fmt(Formatter& f, const CrdtError& e) {
  namespace p = crdt_error;
  std::string_view name = e.name();
  switch (e.kind()) {
    case K::UnmatchedContext: {
      const auto& u = fields<p::UnmatchedContext>(e);
      return DebugStruct(f, name).field("expected", u.expected).field("found", u.found).finish();
    }
    case K::DecodeError:
    case K::JsError:
    case K::NotFoundError:
    case K::TransactionError:
    case K::ArgErr:
    case K::Unknown: return DebugTuple(f, name).field(e.text()).finish();
    case K::IncompatibleFutureEncodingError:
      return DebugTuple(f, name).field(fields<p::EncodingVersion>(e).version).finish();
    case K::OutOfBound: {
      const auto& o = fields<p::OutOfBound>(e);
      return DebugStruct(f, name).field("pos", o.pos).field("len", o.len).field("info", o.info).finish();
    }
    case K::UsedOpID: return DebugStruct(f, name).field("id", e.id()).finish();
    case K::ConcurrentOpsWithSamePeerID: {
      const auto& c = fields<p::ConcurrentOps>(e);
      return DebugStruct(f, name)
          .field("peer", c.peer)
          .field("last_counter", c.last_counter)
          .field("current", c.current)
          .finish();
    }
    // The inner error is written by its own overload above, giving a nested form such as
    // TreeError(CyclicMoveError).
    case K::TreeError: return DebugTuple(f, name).field(fields<TreeError>(e)).finish();
    case K::StyleConfigMissing: return DebugTuple(f, name).field(fields<p::StyleKey>(e).key).finish();
    // The same ID payload prints as a tuple here but as a named field for UsedOpID, so these cases
    // cannot simply be merged without changing the output.
    case K::FrontiersNotFound:
    case K::UndoInvalidIdSpan: return DebugTuple(f, name).field(e.id()).finish();
    case K::MisuseDetachedContainer: return DebugStruct(f, name).field("method", fields<p::Method>(e).method).finish();
    case K::NotImplemented: return DebugTuple(f, name).field(fields<p::Feature>(e).what).finish();
    case K::UndoWithDifferentPeerId: {
      const auto& u = fields<p::PeerChange>(e);
      return DebugStruct(f, name).field("expected", u.expected).field("actual", u.actual).finish();
    }
    case K::UTF8InUnicodeCodePoint:
    case K::UTF16InUnicodeCodePoint: return DebugStruct(f, name).field("pos", fields<p::CodePoint>(e).pos).finish();
    case K::EndIndexLessThanStartIndex: {
      const auto& r = fields<p::IndexRange>(e);
      return DebugStruct(f, name).field("start", r.start).field("end", r.end).finish();
    }
    case K::ContainerDeleted: return DebugStruct(f, name).field("container", *e.container()).finish();
    case K::ContainersNotFound:
      // The field is given a callable, which fmt_member invokes with the current formatter, so the
      // list picks up the field's layout and indentation. Capturing by reference is enough because
      // field() runs it before returning.
      return DebugStruct(f, name)
          .field("containers",
                 [&](Formatter& g) { return containers_debug(g, *fields<p::MissingContainers>(e).containers); })
          .finish();
    // Meant for kinds without a payload. A kind with fields that has no case above also lands here
    // and prints only its name, with no compiler warning.
    default: return f.write(name);
  }
}

std::string CrdtError::debug(bool alternate) const {
  return render(alternate, [&](Formatter& f) { return debug_fmt(f, *this); });
}

// ---- ExportError --------------------------------------------------------------

std::string ExportError::message() const {
  // Only FrontiersNotFound and InternalError show text_; the other two have fixed sentences.
  switch (kind_) {
    case Kind::FrontiersNotFound: return "The frontiers are not found in this doc: " + text_;
    case Kind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
             "snapshots for storage.";
    case Kind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the Ruvo version.";
    case Kind::InternalError: return "Export failed: " + text_;
  }
  return {};
}

bool debug_fmt(Formatter& f, const ExportError& e) {
  std::string_view name = kExportNames[int(e.kind())];
  // The kinds whose message shows the stored text also show it here, as in InternalError("x"); the
  // others print the bare name.
  if (e.kind() == ExportError::Kind::FrontiersNotFound || e.kind() == ExportError::Kind::InternalError)
    return DebugTuple(f, name).field(e.text()).finish();
  return f.write(name);
}

std::string ExportError::debug(bool alternate) const {
  return render(alternate, [&](Formatter& f) { return debug_fmt(f, *this); });
}

// Narrows an engine error to the export error set. The first three cases pass on the bare text or
// ID, since the ExportError message adds its own prefix: an Unknown error with text "x" reads
// "Export failed: x", without "Unknown Error". Other kinds keep their whole sentence, so an ArgErr
// with "x" reads "Export failed: Invalid argument (x)".
ExportError convert_crdt_error(CrdtError e) {
  switch (e.kind()) {
    case K::NotFoundError: return ExportError::frontiers_not_found(e.text());
    case K::FrontiersNotFound: return ExportError::frontiers_not_found(e.id().to_string());
    case K::Unknown: return ExportError::internal_error(e.text());
    default: return ExportError::internal_error(e.message());
  }
}

// ---- internal error texts -------------------------------------------------------

namespace {
bool backtrace_enabled() {
  // The variable is read once, on the first call, and the answer is kept for the life of the
  // process; changing the environment later has no effect. Unset, empty and "0" mean off, and
  // other values, even "false", mean on. The null test has to come first, before the pointer is
  // read.
  static const bool on = [] {
    const char* v = std::getenv("VAEL_CRDT_BACKTRACE");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}
}  // namespace

std::string format_with_backtrace(std::string message, std::string_view file, std::uint32_t line,
                                  std::uint32_t column) {
  std::string out = std::move(message);
  out += " at ";
  out += file;
  out += ":" + std::to_string(line) + ":" + std::to_string(column);
  if (backtrace_enabled()) {
    // At most 64 frames are captured; the outer frames of a deeper stack are left out.
    void* frames[64];
    int n = ::backtrace(frames, 64);
    if (n > 0) {
      out += "\nBacktrace:\n";
      char** symbols = ::backtrace_symbols(frames, n);
      for (int i = 0; i < n; ++i) {
        // backtrace_symbols returns null when it cannot allocate, and each frame then shows as "?"
        // so that the frame count still comes through.
        out += symbols ? symbols[i] : "?";
        if (i + 1 < n) out += '\n';
      }
      // The strings live in the same block as the pointer array, so one free releases them all and
      // the entries must not be freed singly. Freeing null is harmless.
      std::free(symbols);
    }
  }
  return out;
}

std::string format_with_backtrace(std::string message, std::source_location loc) {
  return format_with_backtrace(std::move(message), loc.file_name(), loc.line(), loc.column());
}

// Sorts errors by what a caller can act on: damaged data, bad arguments, or the rest.
// IncompatibleFutureEncodingError counts as Other rather than Damaged, and so does a TreeError,
// even for an index out of bounds. A new kind falls into Other unless it is listed here.
ErrorKind error_kind(const CrdtError& e) {
  using K = CrdtError::Kind;
  switch (e.kind()) {
    case K::DecodeVersionVectorError:
    case K::DecodeError:
    case K::DecodeDataCorruptionError:
    case K::DecodeChecksumMismatchError: return ErrorKind::Damaged;
    case K::ArgErr:
    case K::OutOfBound:
    case K::InvalidJsonSchema:
    case K::UTF8InUnicodeCodePoint:
    case K::UTF16InUnicodeCodePoint:
    case K::EndIndexLessThanStartIndex:
    case K::InvalidRootContainerName:
    case K::InvalidPeerID: return ErrorKind::InvalidInput;
    default: return ErrorKind::Other;
  }
}

}  // namespace vael::crdt
