#include "crdt/common/error.hpp"

#include <execinfo.h>

#include <cstdlib>

#include "platform/log/error.hpp"

namespace vael::crdt {
namespace {

using K = CrdtError::Kind;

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

constexpr std::string_view kTreeNames[] = {"CyclicMoveError",         "InvalidParent",
                                           "TreeNodeParentNotFound",  "TreeNodeNotExist",
                                           "IndexOutOfBound",         "FractionalIndexNotEnabled",
                                           "TreeNodeDeletedOrNotExist"};

constexpr std::string_view kExportNames[] = {"FrontiersNotFound", "ShallowSnapshotIncompatibleWithOldFormat",
                                             "UnknownContainer", "InternalError"};

bool is_text_member(K k) {
  return k == K::DecodeError || k == K::JsError || k == K::NotFoundError || k == K::TransactionError ||
         k == K::ArgErr || k == K::Unknown;
}

template <class F>
std::string render(bool alternate, F&& body) {
  std::string out;
  StringSink sink(out);
  Formatter f(sink, FmtOptions{alternate, HexMode::None});
  body(f);
  return out;
}

bool containers_debug(Formatter& f, const std::vector<ContainerID>& list) {
  auto l = debug_list(f);
  for (const auto& c : list) l.entry(c);
  return l.finish();
}

}  // namespace

// ---- TreeError --------------------------------------------------------------

std::string TreeError::message() const {
  switch (kind_) {
    case Kind::CyclicMoveError: return "`Cycle move` occurs when moving tree nodes.";
    case Kind::InvalidParent: return "The provided parent id is invalid";
    case Kind::TreeNodeParentNotFound: return "The parent of tree node is not found " + to_debug(id_);
    case Kind::TreeNodeNotExist: return "TreeID " + to_debug(id_) + " doesn't exist";
    case Kind::IndexOutOfBound:
      return "The index(" + std::to_string(index_) + ") should be <= the length of children (" +
             std::to_string(len_) + ")";
    case Kind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by "
             "`RuvoTree::set_enable_fractional_index`";
    case Kind::TreeNodeDeletedOrNotExist: return "TreeID " + to_debug(id_) + " is deleted or does not exist";
  }
  return {};
}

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

CrdtError CrdtError::of(Kind k) { return CrdtError(k); }

CrdtError CrdtError::with_text(Kind k, std::string text) {
  if (!is_text_member(k)) vael::fatal("CrdtError member has no text field");
  CrdtError e(k);
  e.text_ = std::move(text);
  return e;
}

CrdtError CrdtError::unmatched_context(PeerID expected, PeerID found) {
  CrdtError e(Kind::UnmatchedContext);
  e.a_ = expected;
  e.b_ = found;
  return e;
}
CrdtError CrdtError::incompatible_future_encoding(std::uint64_t version) {
  CrdtError e(Kind::IncompatibleFutureEncodingError);
  e.a_ = version;
  return e;
}
CrdtError CrdtError::out_of_bound(std::uint64_t pos, std::uint64_t len, std::string info) {
  CrdtError e(Kind::OutOfBound);
  e.a_ = pos;
  e.b_ = len;
  e.text_ = std::move(info);
  return e;
}
CrdtError CrdtError::out_of_bound_here(std::uint64_t pos, std::uint64_t len, std::source_location loc) {
  return out_of_bound(pos, len, "Position: " + std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
}
CrdtError CrdtError::used_op_id(ID id) {
  CrdtError e(Kind::UsedOpID);
  e.id_ = id;
  return e;
}
CrdtError CrdtError::concurrent_ops_with_same_peer_id(PeerID peer, Counter last_counter, Counter current) {
  CrdtError e(Kind::ConcurrentOpsWithSamePeerID);
  e.a_ = peer;
  e.b_ = std::uint64_t(std::int64_t(last_counter));
  e.c_ = current;
  return e;
}
CrdtError CrdtError::tree_error(TreeError t) {
  CrdtError e(Kind::TreeError);
  e.tree_ = t;
  return e;
}
CrdtError CrdtError::style_config_missing(InternalString key) {
  CrdtError e(Kind::StyleConfigMissing);
  e.key_ = std::move(key);
  return e;
}
CrdtError CrdtError::frontiers_not_found(ID id) {
  CrdtError e(Kind::FrontiersNotFound);
  e.id_ = id;
  return e;
}
CrdtError CrdtError::misuse_detached_container(std::string_view method) {
  CrdtError e(Kind::MisuseDetachedContainer);
  e.fixed_ = method;
  return e;
}
CrdtError CrdtError::not_implemented(std::string_view what) {
  CrdtError e(Kind::NotImplemented);
  e.fixed_ = what;
  return e;
}
CrdtError CrdtError::undo_invalid_id_span(ID id) {
  CrdtError e(Kind::UndoInvalidIdSpan);
  e.id_ = id;
  return e;
}
CrdtError CrdtError::undo_with_different_peer_id(PeerID expected, PeerID actual) {
  CrdtError e(Kind::UndoWithDifferentPeerId);
  e.a_ = expected;
  e.b_ = actual;
  return e;
}
CrdtError CrdtError::utf8_in_unicode_code_point(std::uint64_t pos) {
  CrdtError e(Kind::UTF8InUnicodeCodePoint);
  e.a_ = pos;
  return e;
}
CrdtError CrdtError::utf16_in_unicode_code_point(std::uint64_t pos) {
  CrdtError e(Kind::UTF16InUnicodeCodePoint);
  e.a_ = pos;
  return e;
}
CrdtError CrdtError::end_index_less_than_start_index(std::uint64_t start, std::uint64_t end) {
  CrdtError e(Kind::EndIndexLessThanStartIndex);
  e.a_ = start;
  e.b_ = end;
  return e;
}
CrdtError CrdtError::container_deleted(ContainerID container) {
  CrdtError e(Kind::ContainerDeleted);
  e.container_ = std::make_shared<const ContainerID>(std::move(container));
  return e;
}
CrdtError CrdtError::containers_not_found(std::vector<ContainerID> containers) {
  CrdtError e(Kind::ContainersNotFound);
  e.containers_ = std::make_shared<const std::vector<ContainerID>>(std::move(containers));
  return e;
}
CrdtError CrdtError::from_record(RecordError r) { return decode_error(std::string(record_error_message(r))); }
CrdtError CrdtError::from_columnar_parts(bool decode_side, std::string codec_text) {
  if (decode_side) return decode_error("Failed to decode Columnar: " + codec_text);
  return unknown(std::move(codec_text));
}

std::string_view CrdtError::name() const { return kCrdtNames[int(kind_)]; }

std::string CrdtError::message() const {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case K::UnmatchedContext:
      return "Context's client_id(" + n(b_) + ") does not match Container's client_id(" + n(a_) + ")";
    case K::DecodeVersionVectorError: return "Decode error: Version vector error. Please provide correct version.";
    case K::DecodeError: return "Decode error: (" + text_ + ")";
    case K::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is "
             "incompatible due to a breaking change.";
    case K::DecodeChecksumMismatchError: return "Decode error: Checksum mismatch. The data is corrupted.";
    case K::IncompatibleFutureEncodingError:
      return "Decode error: Encoding version \"" + n(a_) +
             "\" is incompatible. Ruvo's encoding is backward compatible but not forward compatible. Please "
             "upgrade the version of Ruvo to support this version of the exported data.";
    case K::JsError: return "Js error (" + text_ + ")";
    case K::LockError: return "Cannot get lock or the lock is poisoned";
    case K::DuplicatedTransactionError: return "Each AppState can only have one transaction at a time";
    case K::NotFoundError: return "Cannot find (" + text_ + ")";
    case K::TransactionError: return "Transaction error (" + text_ + ")";
    case K::OutOfBound:
      return "Index out of bound. The given pos is " + n(a_) + ", but the length is " + n(b_) + ". " + text_;
    case K::UsedOpID:
      return "Every op id should be unique. ID " + id_.to_string() +
             " has been used. You should use a new PeerID to edit the content. ";
    case K::ConcurrentOpsWithSamePeerID:
      return "Concurrent ops with the same peer id is not allowed. PeerID: " + n(a_) +
             ", LastCounter: " + std::to_string(std::int64_t(b_)) + ", CurrentCounter: " + std::to_string(c_);
    case K::TreeError: return "Movable Tree Error: " + tree_.message();
    case K::ArgErr: return "Invalid argument (" + text_ + ")";
    case K::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
             "enabled.";
    case K::StyleConfigMissing:
      return "Style configuration missing for \"(" + to_debug(key_) +
             ")\". Please provide the style configuration using `configTextStyle` on your Ruvo doc.";
    case K::Unknown: return "Unknown Error (" + text_ + ")";
    case K::FrontiersNotFound:
    case K::UndoInvalidIdSpan: return "The given ID (" + id_.to_string() + ") is not contained by the doc";
    case K::ImportWhenInTxn: return "Cannot import when the doc is in a transaction";
    case K::MisuseDetachedContainer:
      return "The given method (" + std::string(fixed_) +
             ") is not allowed when the container is detached. You should insert the container to the doc "
             "first.";
    case K::NotImplemented: return "Not implemented: " + std::string(fixed_);
    case K::ReattachAttachedContainer: return "Reattach a container that is already attached";
    case K::EditWhenDetached: return "Edit is not allowed when the doc is in the detached mode.";
    case K::UndoWithDifferentPeerId: return "PeerID cannot be changed. Expected: " + n(a_) + ", Actual: " + n(b_);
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
      return "The container " + (container_ ? container_->to_string() : std::string()) +
             " is deleted. You cannot apply the op on a deleted container.";
    case K::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    case K::ContainersNotFound: {
      std::string list = render(false, [&](Formatter& f) {
        return containers_debug(f, containers_ ? *containers_ : std::vector<ContainerID>{});
      });
      return "The containers " + list + " are not found in the doc";
    }
    case K::ImportUnsupportedEncodingMode: return "Import failed: Deprecated encoding mode";
  }
  return {};
}

bool debug_fmt(Formatter& f, const CrdtError& e) {
  std::string_view name = e.name();
  switch (e.kind()) {
    case K::UnmatchedContext:
      return DebugStruct(f, name).field("expected", e.a_).field("found", e.b_).finish();
    case K::DecodeError:
    case K::JsError:
    case K::NotFoundError:
    case K::TransactionError:
    case K::ArgErr:
    case K::Unknown: return DebugTuple(f, name).field(e.text_).finish();
    case K::IncompatibleFutureEncodingError: return DebugTuple(f, name).field(e.a_).finish();
    case K::OutOfBound:
      return DebugStruct(f, name).field("pos", e.a_).field("len", e.b_).field("info", e.text_).finish();
    case K::UsedOpID: return DebugStruct(f, name).field("id", e.id_).finish();
    case K::ConcurrentOpsWithSamePeerID:
      return DebugStruct(f, name)
          .field("peer", e.a_)
          .field("last_counter", Counter(std::int64_t(e.b_)))
          .field("current", Counter(e.c_))
          .finish();
    case K::TreeError: return DebugTuple(f, name).field(e.tree_).finish();
    case K::StyleConfigMissing: return DebugTuple(f, name).field(e.key_).finish();
    case K::FrontiersNotFound:
    case K::UndoInvalidIdSpan: return DebugTuple(f, name).field(e.id_).finish();
    case K::MisuseDetachedContainer: return DebugStruct(f, name).field("method", e.fixed_).finish();
    case K::NotImplemented: return DebugTuple(f, name).field(e.fixed_).finish();
    case K::UndoWithDifferentPeerId:
      return DebugStruct(f, name).field("expected", e.a_).field("actual", e.b_).finish();
    case K::UTF8InUnicodeCodePoint:
    case K::UTF16InUnicodeCodePoint: return DebugStruct(f, name).field("pos", e.a_).finish();
    case K::EndIndexLessThanStartIndex:
      return DebugStruct(f, name).field("start", e.a_).field("end", e.b_).finish();
    case K::ContainerDeleted: return DebugStruct(f, name).field("container", *e.container_).finish();
    case K::ContainersNotFound:
      return DebugStruct(f, name)
          .field("containers", [&](Formatter& g) { return containers_debug(g, *e.containers_); })
          .finish();
    default: return f.write(name);
  }
}

std::string CrdtError::debug(bool alternate) const {
  return render(alternate, [&](Formatter& f) { return debug_fmt(f, *this); });
}

// ---- ExportError --------------------------------------------------------------

std::string ExportError::message() const {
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
  if (e.kind() == ExportError::Kind::FrontiersNotFound || e.kind() == ExportError::Kind::InternalError)
    return DebugTuple(f, name).field(e.text()).finish();
  return f.write(name);
}

std::string ExportError::debug(bool alternate) const {
  return render(alternate, [&](Formatter& f) { return debug_fmt(f, *this); });
}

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
    void* frames[64];
    int n = ::backtrace(frames, 64);
    if (n > 0) {
      out += "\nBacktrace:\n";
      char** symbols = ::backtrace_symbols(frames, n);
      for (int i = 0; i < n; ++i) {
        out += symbols ? symbols[i] : "?";
        if (i + 1 < n) out += '\n';
      }
      std::free(symbols);
    }
  }
  return out;
}

std::string format_with_backtrace(std::string message, std::source_location loc) {
  return format_with_backtrace(std::move(message), loc.file_name(), loc.line(), loc.column());
}

}  // namespace vael::crdt
