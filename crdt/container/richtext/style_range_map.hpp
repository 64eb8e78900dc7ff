#pragma once

// Which styles are in force at every entity position of a rich text (each
// character and each style anchor is one position): a run-length map on the
// counted tree. It starts as one unstyled run of 2^62 - 1 positions, so every
// position of a real text lies inside it, and mirrors the rope's positions
// from the first style on. Neighbouring runs may carry equal styles; runs
// are never merged after the fact.
//
// Positions are trusted: they come from the rich-text state, which has
// checked them against the rope. A position past the map is fatal.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/richtext/styles.hpp"
#include "crdt/container/richtext/text_chunk.hpp"

namespace vael::crdt {

// What annotate reports: every run it visited, with its attributes after the
// change. The caller sets `pos` to the start; the records tile the range.
struct AnnotateSink {
  struct Record {
    StyleAttrMap attributes;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::uint64_t pos = 0;
  std::vector<Record> records;
};

class StyleRangeMap {
 public:
  static constexpr std::int64_t kInitialLen = 0x3FFF'FFFF'FFFF'FFFF;

  StyleRangeMap();
  StyleRangeMap(StyleRangeMap&&) noexcept = default;
  StyleRangeMap& operator=(StyleRangeMap&&) noexcept = default;

  bool has_style() const { return has_style_; }
  std::uint64_t total_len() const { return std::uint64_t(tree_.root_cache()); }
  const StyleRangeTree& tree() const { return tree_; }

  // Makes room for len new positions at pos; returns the styles now in
  // force over them (valid until the next change of the map).
  const Styles& insert(std::uint64_t pos, std::uint64_t len);
  // Adds style to every position of [start, end).
  void annotate(std::uint64_t start, std::uint64_t end, const StyleOpRef& style, AnnotateSink* sink = nullptr);
  // Removes the positions [start, end).
  void delete_range(std::uint64_t start, std::uint64_t end);
  // The attributes text inserted at pos would carry; changes nothing.
  StyleAttrMap attrs_for_insert(std::uint64_t pos) const;

  // Takes an ending style off the runs that end at pos and walks left while
  // they hold it. Returns the summed length c of the runs that held it.
  std::uint64_t remove_style_leftward(std::uint64_t pos, const StyleOp& style);

  // The run holding pos and the offset of pos in it (a boundary belongs to
  // the run that starts there).
  QueryResult locate(std::uint64_t pos) const;

 private:
  Cursor cursor_at(std::uint64_t pos) const;
  void grow(LeafIndex l, std::int64_t by);

  StyleRangeTree tree_;
  bool has_style_ = false;
};

// Walks the runs of a style range map in order and yields those on which
// at least one style is in force, with their entity range; unstyled runs
// only count. Borrows the map: no change of it while the walk runs.
class StyledRangeIter {
 public:
  struct Item {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // start + the run's len
    const StyleRangeElem* elem = nullptr;
  };
  explicit StyledRangeIter(const StyleRangeMap& map) : leaves_(map.tree().iter()) {}
  // None once the runs are used up, and on every call after.
  std::optional<Item> next();

 private:
  StyleRangeTree::LeafIter leaves_;
  std::uint64_t offset_ = 0;  // summed length of the runs passed
};

// Follows the items a rich-text drain removes, in document order, from the
// entity position of the first one. A removed End anchor takes its style off
// the runs to its left and widens [start, end), the range whose styles
// changed; text and Start anchors record nothing.
struct StyleRemovalTracker {
  StyleRangeMap* map = nullptr;
  std::uint64_t pos = 0;
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;

  void on_drained(const RichtextRopeItem& item);
  bool touched() const { return start != std::numeric_limits<std::uint64_t>::max(); }
};

}  // namespace vael::crdt
