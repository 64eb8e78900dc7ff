#pragma once

// The answers of "list_notes", "search_notes" and "list_categories" made the
// way they were before the store kept listings: every stored document opened
// and read. The tests hold the commands to these answers, and the benchmark
// times them beside the commands.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/load_note.hpp"
#include "app/records.hpp"
#include "core/note/note_text.hpp"

namespace vael::app::testing {

// The summaries of every note but categories, newest first (ties in id
// order), kept to those `query` finds when given; with `categories` the
// categories instead, by lower-cased name. Unopenable documents are left out.
inline Json rebuilt_answer(const core::NoteStore& store, const core::NoteDocs& docs,
                           const std::optional<std::string>& query, bool categories = false) {
  auto ids = store.list_note_ids();
  if (!ids) return Json("list failed");
  std::vector<NoteSummary> notes;
  std::vector<std::pair<std::string, CategoryRecord>> cats;
  const std::string needle = query ? core::search_form(*query) : std::string();
  const auto hit = [&](std::string_view text) { return core::search_form(text).find(needle) != std::string::npos; };
  for (const auto& id : *ids) {
    auto loaded = load_note(store, docs, id);
    if (!loaded || !*loaded) continue;
    const core::NoteDoc& doc = ***loaded;
    if (doc.is_category()) {
      CategoryRecord c{id.to_hex(), doc.title(), doc.meta_i64("updated_at")};
      cats.emplace_back(core::lower_case(c.name), std::move(c));
      continue;
    }
    NoteSummary s;
    s.id = id.to_hex();
    s.title = doc.title();
    s.updated_at = doc.meta_i64("updated_at");
    const std::string body = doc.body();
    s.preview = core::collapsed_prefix(body, core::kPreviewChars);
    s.multi_author = doc.body_authors().size() >= 2;
    s.categories = doc.category_ids();
    if (!needle.empty() && !hit(s.title) && !hit(s.preview) && !hit(body)) continue;
    notes.push_back(std::move(s));
  }
  if (categories) {
    std::stable_sort(cats.begin(), cats.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (const auto& c : cats) out.push_back(to_json(c.second));
    return out;
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const NoteSummary& a, const NoteSummary& b) { return a.updated_at > b.updated_at; });
  return array_of(notes);
}

}  // namespace vael::app::testing
