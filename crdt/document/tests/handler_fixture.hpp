#pragma once

// A fresh auto-commit document with root handles, and a look into its open
// transaction: what the handles recorded so far.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "crdt/document/handler.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt::test {

struct DocFixture {
  RuvoDoc doc;
  DocFixture() { doc.start_auto_commit(); }

  TextHandler text(std::string_view name = "body") const {
    return TextHandler(*doc.root_handle(name, ContainerType::Kind::Text));
  }
  MapHandler map(std::string_view name = "meta") const {
    return MapHandler(*doc.root_handle(name, ContainerType::Kind::Map));
  }
  // The ops and hints of the open transaction (none open: empty).
  std::size_t op_count() const {
    auto slot = doc_core(doc).txn.lock();
    return slot->has_value() ? (*slot)->local_ops().size() : 0;
  }
  std::vector<EventHint> hints(const Handler& h) const {
    auto slot = doc_core(doc).txn.lock();
    if (!slot->has_value()) return {};
    auto it = (*slot)->hints().find(h.idx());
    return it == (*slot)->hints().end() ? std::vector<EventHint>{} : it->second;
  }
};

}  // namespace vael::crdt::test
