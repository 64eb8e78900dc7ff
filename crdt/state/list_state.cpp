/*
 * Turns list diffs and local ops into positional edits on the stored elements. Both kinds of
 * change are broken down into insert_batch and delete_range calls, and those primitives pick the
 * storage form, so their callers work with plain positions. tree_form_ says which element store
 * and child index are live; the other two are left empty after a switch. check_diff has to pass
 * before apply_diff or apply_diff_and_convert, because a position outside the list is fatal even
 * when earlier items have already been applied.
 */
#include "crdt/state/list_state.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

std::uint64_t insert_count(const SliceWithId& ins) {
  if (const auto* r = std::get_if<SliceRange>(&ins.values)) return r->atom_len();
  return 1;
}

}  // namespace

// A negative signed_len counts backward from pos and includes pos itself: pos 5 with signed_len -3
// gives [3, 6), while pos 2 with signed_len 3 gives [2, 5).
std::expected<std::pair<std::uint64_t, std::uint64_t>, CrdtError> local_delete_range(const DeleteSpan& span,
                                                                                   std::uint64_t len) {
  std::int64_t s = span.signed_len > 0 ? span.pos : span.pos + span.signed_len + 1;
  std::int64_t e = span.signed_len > 0 ? span.pos + span.signed_len : span.pos + 1;
  // The backward formula would give [pos + 1, pos + 1) here, so an empty delete is pinned to pos,
  // with a negative pos raised to 0. It still fails below when pos is past len.
  if (span.signed_len == 0) e = s = std::max<std::int64_t>(span.pos, 0);
  // The first two tests ensure that e is not negative by the time it is cast to unsigned.
  if (s < 0 || e < s || std::uint64_t(e) > len)
    return std::unexpected(CrdtError::out_of_bound_here(std::uint64_t(std::max<std::int64_t>(e, 0)), len));
  return std::pair{std::uint64_t(s), std::uint64_t(e)};
}

LeafIndex ListState::leaf_at(std::size_t pos) const {
  auto f = list_index_finder(std::int64_t(pos));
  auto q = tree_.query(f);
  if (!q || !q->found) vael::fatal("list element missing from the tree");
  return q->leaf;
}

const ListStateElem& ListState::at(std::size_t pos) const {
  if (pos >= len()) vael::fatal("list state: index past the last element");
  if (!tree_form_) return small_[pos];
  return *tree_.get_elem(leaf_at(pos));
}

std::optional<std::size_t> ListState::child_index(const ContainerID& id) const {
  if (tree_form_) {
    auto i = list_child_index_in_tree(tree_, child_leaf_, id);
    if (!i) return std::nullopt;
    return std::size_t(*i);
  }
  auto i = list_child_index_in_vector(child_pos_, small_.size(), id);
  if (!i) return std::nullopt;
  return std::size_t(*i);
}

// An insertion or erasure shifts every later position, so the whole map is redone; with at most
// kSmallCap elements this stays cheap.
void ListState::rebuild_child_pos() {
  child_pos_.clear();
  for (std::size_t i = 0; i < small_.size(); ++i)
    if (const ContainerID* c = small_[i].v.as_container()) child_pos_[*c] = i;
}

// Recording leaves instead of positions means an insertion elsewhere need not touch other
// children's entries. This relies on a leaf index staying valid while the tree changes.
void ListState::to_tree_form() {
  tree_ = ListStateTree();
  child_leaf_.clear();
  for (auto& e : small_) {
    // The id is copied out before the push moves the element away, and its map entry has to wait
    // for the leaf that the push returns.
    std::optional<ContainerID> c;
    if (const ContainerID* p = e.v.as_container()) c = *p;
    LeafIndex l = tree_.push(std::move(e)).leaf;
    if (c) child_leaf_[*c] = l;
  }
  small_.clear();
  child_pos_.clear();
  tree_form_ = true;
}

// The elements are copied out before the tree is dropped, and rebuild_child_pos comes last because
// it reads small_.
void ListState::to_small_form_if_short() {
  if (!tree_form_ || len() > kSmallCap) return;
  small_.clear();
  tree_.for_each([&](const ListStateElem& e) { small_.push_back(e); });
  tree_ = ListStateTree();
  child_leaf_.clear();
  tree_form_ = false;
  rebuild_child_pos();
}

void ListState::insert(std::size_t pos, RuvoValue v, IdFull id) {
  std::size_t n = len();
  if (pos > n) vael::fatal("Index " + std::to_string(pos) + " out of range. The length is " + std::to_string(n));
  // The test uses the size before insertion: with 3 elements the new one makes 4 and stays here,
  // with 4 it goes on to the tree.
  if (!tree_form_ && small_.size() < kSmallCap) {
    small_.insert(small_.begin() + std::ptrdiff_t(pos), ListStateElem{std::move(v), id});
    rebuild_child_pos();
    return;
  }
  if (!tree_form_) to_tree_form();
  std::optional<ContainerID> c;
  if (const ContainerID* p = v.as_container()) c = *p;
  ListStateElem e{std::move(v), id};
  // An append has no element to stand before, so it is pushed; otherwise the new element goes in
  // at offset 0 of the leaf now at pos.
  LeafIndex l = pos == n ? tree_.push(std::move(e)).leaf : tree_.insert_at(Cursor{leaf_at(pos), 0}, std::move(e)).first.leaf;
  if (c) child_leaf_[*c] = l;
}

// Each value passes through insert, so a batch may change form midway: adding 3 values to a list
// of 3 puts the first in the vector, and the second moves everything to the tree.
void ListState::insert_batch(std::size_t pos, std::vector<RuvoValue> values, IdFull& id) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    insert(pos + k, std::move(values[k]), id);
    id.lamport += 1;
    id.counter += 1;
  }
}

RuvoValue ListState::delete_at(std::size_t pos) {
  if (pos >= len()) vael::fatal("assertion failed: index < len");
  if (!tree_form_) {
    RuvoValue v = std::move(small_[pos].v);
    small_.erase(small_.begin() + std::ptrdiff_t(pos));
    rebuild_child_pos();
    return v;
  }
  auto e = tree_.remove_leaf(leaf_at(pos));
  if (!e) vael::fatal("list element missing from the tree");
  if (const ContainerID* c = e->v.as_container()) child_leaf_.erase(*c);
  // Runs after the removal because it goes by the new length: deleting one of 5 elements leaves 4
  // and returns to the vector.
  to_small_form_if_short();
  return std::move(e->v);
}

void ListState::delete_range(std::size_t start, std::size_t end, std::vector<ContainerID>* removed) {
  if (start > end) vael::fatal("assertion failed: start <= end");
  if (end > len()) vael::fatal("assertion failed: end <= len");
  if (start == end) return;
  if (!tree_form_) {
    for (std::size_t i = start; i < end; ++i)
      if (const ContainerID* c = small_[i].v.as_container(); c && removed) removed->push_back(*c);
    small_.erase(small_.begin() + std::ptrdiff_t(start), small_.begin() + std::ptrdiff_t(end));
    rebuild_child_pos();
    return;
  }
  if (end - start == 1) {
    RuvoValue v = delete_at(start);
    if (const ContainerID* c = v.as_container(); c && removed) removed->push_back(*c);
    return;
  }
  {
    // The drain is confined to this block so that it is gone before the form check below reads the
    // tree's length and perhaps replaces the tree.
    auto d = tree_.drain_positions(std::int64_t(start), std::int64_t(end), list_index_finder);
    while (auto e = d.next()) {
      if (const ContainerID* c = e->v.as_container()) {
        child_leaf_.erase(*c);
        if (removed) removed->push_back(*c);
      }
    }
  }
  to_small_form_if_short();
}

std::vector<RuvoValue> ListState::get_values() const {
  std::vector<RuvoValue> out;
  out.reserve(len());
  if (tree_form_)
    tree_.for_each([&](const ListStateElem& e) { out.push_back(e.v); });
  else
    for (const auto& e : small_) out.push_back(e.v);
  return out;
}

// Replays the diff on two numbers, without fetching values. With 3 elements, retain 2, insert 2,
// delete 1 takes index to 2 and then 4, and length to 5 and then back to 4.
std::expected<void, CrdtError> ListState::check_diff(const RawDiff& diff) const {
  const SeqDelta* d = diff.as_list();
  if (!d) vael::fatal("list state: handed a diff that is not a list diff");
  std::uint64_t length = len(), index = 0;
  for (const auto& item : d->items()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      index += r->retain;
      if (length < index)
        return std::unexpected(CrdtError::unknown(format_with_backtrace(
            "list diff retains " + std::to_string(index) + " items but state only has " + std::to_string(length))));
    } else if (const auto* i = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      if (length < index)
        return std::unexpected(CrdtError::unknown(format_with_backtrace(
            "list diff inserts at " + std::to_string(index) + " but state only has " + std::to_string(length))));
      std::uint64_t c = insert_count(i->insert);
      index += c;
      length += c;
    } else {
      std::uint64_t n = std::get<SeqDeltaItem::Delete>(item.v).del;
      if (length < index + n)
        return std::unexpected(CrdtError::unknown(format_with_backtrace("list diff deletes " + std::to_string(n) + " at " +
                                                                        std::to_string(index) + " but state only has " +
                                                                        std::to_string(length))));
      // index stays put, because the elements after the removed run slide down to it.
      length -= n;
    }
  }
  return {};
}

std::vector<RuvoValue> ListState::collect_insert(const SliceWithId& ins, const StateDoc& doc) const {
  if (const auto* r = std::get_if<SliceRange>(&ins.values)) {
    // An empty or reversed range yields no values, and the arena is not asked.
    if (r->end <= r->start) return {};
    return doc.arena.get_values(r->start, r->end);
  }
  return {std::get<RuvoValue>(ins.values)};
}

// index refers to the list as changed by the earlier items: on [a, b, c], retain 1, delete 1,
// insert x removes b and then puts x at 1, giving [a, x, c].
void ListState::apply_diff(const RawDiff& diff, const StateDoc& doc) {
  const SeqDelta* d = diff.as_list();
  if (!d) vael::fatal("list state: handed a diff that is not a list diff");
  std::size_t index = 0;
  for (const auto& item : d->items()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      index += r->retain;
    } else if (const auto* i = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      std::vector<RuvoValue> values = collect_insert(i->insert, doc);
      std::size_t n = values.size();
      // A copy, because insert_batch advances the id it is given and the diff is const.
      IdFull id = i->insert.id;
      insert_batch(index, std::move(values), id);
      index += n;
    } else {
      delete_range(index, index + std::get<SeqDeltaItem::Delete>(item.v).del, nullptr);
    }
  }
}

Diff ListState::apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc) {
  const SeqDelta* d = diff.as_list();
  if (!d) vael::fatal("list state: handed a diff that is not a list diff");
  ListDeltaRope event;
  std::size_t index = 0;
  for (const auto& item : d->items()) {
    if (const auto* r = std::get_if<SeqDeltaItem::Retain>(&item.v)) {
      push_list_event_retain(event, std::int64_t(r->retain));
      index += r->retain;
    } else if (const auto* i = std::get_if<SeqDeltaItem::Insert>(&item.v)) {
      std::vector<RuvoValue> values = collect_insert(i->insert, doc);
      // The event must read the values before insert_batch takes them over.
      push_list_event_values(event, doc, values);
      std::size_t n = values.size();
      IdFull id = i->insert.id;
      insert_batch(index, std::move(values), id);
      index += n;
    } else {
      std::uint64_t n = std::get<SeqDeltaItem::Delete>(item.v).del;
      delete_range(index, index + n, nullptr);
      push_list_event_delete(event, std::int64_t(n));
    }
  }
  return Diff::list(std::move(event));
}

// Only a bad delete range comes back as an error; inserting a value past the end is fatal inside
// insert. An insert returns an empty vector.
std::expected<std::vector<ContainerID>, CrdtError> ListState::apply_local_op(const Op& op, IdFull id,
                                                                             const StateDoc& doc) {
  const ListOp* l = op.content.as_list();
  if (!l) vael::fatal("list state: handed an op that is not a list op");
  std::vector<ContainerID> removed;
  if (const auto* ins = l->get_if<ListOp::Insert>()) {
    std::vector<RuvoValue> values = ins->slice.end <= ins->slice.start
                                        ? std::vector<RuvoValue>{}
                                        : doc.arena.get_values(ins->slice.start, ins->slice.end);
    insert_batch(std::size_t(ins->pos), std::move(values), id);
  } else if (const auto* del = l->get_if<ListOp::Delete>()) {
    auto range = local_delete_range(del->span, len());
    if (!range) return std::unexpected(range.error());
    delete_range(std::size_t(range->first), std::size_t(range->second), &removed);
  } else {
    vael::fatal("list state: a list op other than insert or delete");
  }
  return removed;
}

Diff ListState::full_diff(const StateDoc& doc) const {
  ListDeltaRope rope;
  push_list_event_values(rope, doc, get_values());
  return Diff::list(std::move(rope));
}

}  // namespace vael::crdt
