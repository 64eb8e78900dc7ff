// The spans the engine opens, as a trace of its own target shows them: a
// commit inside the auto-commit driver with the change it files, an import,
// the checkouts, and an unfinished transaction's release.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document/checkout.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

// The span lines of `logs`, each as "enter name" or "exit name" with its fields.
std::vector<std::string> spans(const vael::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    for (const char* mark : {" enter ", " exit "}) {
      const auto at = line.find(mark);
      if (at != std::string::npos && line.find("TRACE ruvo_internal::") != std::string::npos)
        out.push_back(line.substr(at + 1));
    }
  }
  return out;
}

TEST(EngineSpans, CommitImportCheckoutAndDropNameTheirSpans) {
  Doc a(1);
  Doc b(2);
  {
    vael::testing::LogCapture logs("off,ruvo_internal=trace");
    a.insert(0, "ab");
    EXPECT_EQ(spans(logs), (std::vector<std::string>{
                               "enter commit_internal",
                               "enter _commit",
                               "enter change_store insert_change id=0@1",
                               "exit change_store insert_change",
                               "exit _commit",
                               "exit commit_internal",
                           }));
  }
  const Bytes updates = a.updates_from({});
  const Frontiers at = a.frontiers();
  {
    vael::testing::LogCapture logs("off,ruvo_internal=trace");
    b.must_import(updates);
    // The open transaction is committed first, empty; the imported change
    // is filed inside the import.
    EXPECT_EQ(spans(logs), (std::vector<std::string>{
                               "enter commit_internal",
                               "enter _commit",
                               "exit _commit",
                               "exit commit_internal",
                               "enter _import_with",
                               "enter change_store insert_change id=0@1",
                               "exit change_store insert_change",
                               "exit _import_with",
                           }));
  }
  {
    vael::testing::LogCapture logs("off,ruvo_internal=trace");
    doc_core(b.doc).with_txn_committed([&](std::optional<Transaction>&) {
      ASSERT_TRUE(checkout_without_emitting(doc_core(b.doc), Frontiers(), false));
      (void)doc_core(b.doc).drop_pending_events();
      ASSERT_TRUE(checkout_to_latest(doc_core(b.doc), InternalString("back")));
    });
    const auto seen = spans(logs);
    const std::vector<std::string> want = {
        "enter commit_internal",
        "enter _commit",
        "exit _commit",
        "exit commit_internal",
        "enter _checkout_without_emitting frontiers=Frontiers([]) to_shrink_frontiers=false to_commit_then_renew=false",
        "exit _checkout_without_emitting",
        "enter CheckoutToLatest peer=2",
        "exit CheckoutToLatest",
    };
    EXPECT_EQ(seen, want);
    EXPECT_EQ(b.state_frontiers(), at);
  }
  {
    RuvoDoc manual;  // no auto-commit: the transaction is the caller's
    vael::testing::LogCapture logs("off,ruvo_internal=trace");
    { auto t = manual.start_transaction("by hand"); }
    EXPECT_EQ(spans(logs), (std::vector<std::string>{"enter drop", "enter _commit", "exit _commit", "exit drop"}));
  }
}

}  // namespace
}  // namespace vael::crdt
