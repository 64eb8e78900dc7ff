// The note, attachment and category commands on a real engine, and the
// mends: base-relative saves, the per-note lock, lengths in place of user
// text in the log, and one bad document not hiding the others.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "app/tests/command_fixture.hpp"
#include "app/testing/rebuilt_answers.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/hex.hpp"

namespace vael::app::testing {
namespace {

using ::testing::ElementsAre;

class NoteCommandTest : public CommandTest {
 protected:
  // A document under a chosen id, stored as it is.
  void put_doc(Device& d, const std::string& id, const std::string& title, bool category, std::string body = "",
               std::int64_t updated = 100) {
    auto doc = notes_->from_snapshot(*core::NoteId::parse_hex(id), {}).value();
    set_meta(*doc, "title", title);
    if (category) set_meta(*doc, "kind", "category");
    insert_at(*doc, 0, body);
    set_meta(*doc, "updated_at", updated);
    store_doc(d, *doc);
  }
  void put_raw(Device& d, const std::string& id, std::string bytes) {
    struct Raw final : core::StoredNote {
      core::NoteId id;
      std::string bytes;
      core::NoteId note_id() const override { return id; }
      std::int64_t generation() const override { return 1; }
      void assign_generation(std::int64_t) override {}
      Result<crypto::Bytes> export_snapshot() override { return crypto::Bytes(bytes.begin(), bytes.end()); }
    } raw;
    raw.id = *core::NoteId::parse_hex(id);
    raw.bytes = std::move(bytes);
    auto g = d.engine->note_store().lock_note(raw.id);
    ASSERT_TRUE(d.engine->note_store().save_note(raw, g).has_value());
  }
  static std::string id_n(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
  }
  static std::vector<std::string> field(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at(key).get<std::string>());
    return out;
  }
};

TEST_F(NoteCommandTest, NoteLookupErrors) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  constexpr ErrorKind kBad = ErrorKind::InvalidInput, kNone = ErrorKind::NotFound;
  struct Case {
    const char* command;
    Json args;
    std::string error;
    ErrorKind kind;  // what the page decides by
  };
  const std::vector<Case> cases{
      {"get_note", {{"id", id.substr(1)}}, "invalid note id: note id must be 32 hex chars, got 31", kBad},
      {"save_note", {{"id", id.substr(1)}, {"title", "x"}, {"body", "x"}},
       "invalid note id: note id must be 32 hex chars, got 31", kBad},
      {"get_note", {{"id", std::string(31, 'a') + "g"}}, "invalid note id: invalid hex char: g", kBad},
      {"get_note", {{"id", id_n(7)}}, "note not found", kNone},
      {"save_note", {{"id", id_n(7)}, {"title", "x"}, {"body", "x"}}, "note not found", kNone},
      {"delete_attachment", {{"id", id_n(7)}, {"attachmentId", "a"}}, "note not found", kNone},
      {"get_attachment_data", {{"hash", std::string(63, 'a')}},
       "invalid blob hash: blob hash must be 64 hex chars, got 63", kBad},
      {"get_attachment_data", {{"hash", std::string(64, 'a')}}, "attachment data not found (not synced yet?)", kNone},
      {"rename_category", {{"id", id}, {"name", "c"}}, "not a category", kBad},
      {"delete_category", {{"id", id}}, "not a category", kBad},
      {"set_note_categories", {{"id", id.substr(1)}, {"categoryIds", Json::array()}},
       "invalid note id: note id must be 32 hex chars, got 31", kBad},
  };
  for (const auto& c : cases) {
    const Error e = failure(d, c.command, c.args);
    EXPECT_EQ(e.message(), c.error) << c.command;
    EXPECT_EQ(e.kind(), c.kind) << c.command << ": " << c.error;
  }
  EXPECT_EQ(stored_doc(d, id)->title(), "t");  // nothing changed

  // Either case and surrounding blanks find the note; the answer is lower case.
  std::string upper = id;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  EXPECT_EQ(ok(d, "get_note", {{"id", " " + upper + "\n"}})["id"], id);
  ok(d, "save_note", {{"id", upper}, {"title", "T"}, {"body", ""}});
  EXPECT_EQ(stored_doc(d, id)->title(), "T");
}

TEST_F(NoteCommandTest, GetNoteRecordAndAuthors) {
  Device& d = device();
  Device& paired = device();
  const std::string id = ok(d, "create_note", {{"title", ""}});
  Json n = ok(d, "get_note", {{"id", id}});
  EXPECT_EQ(n, Json({{"id", id}, {"title", ""}, {"body", ""}, {"updatedAt", n["updatedAt"]}, {"authors", Json::array()},
                     {"attachments", Json::array()}, {"categories", Json::array()}}));
  EXPECT_GT(n["updatedAt"].get<std::int64_t>(), 0);
  // field order as written
  std::vector<std::string> keys;
  for (auto& [k, v] : n.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "title", "body", "updatedAt", "authors", "attachments", "categories"));

  ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", "mine "}});
  auto doc = stored_doc(d, id);
  // typed on the paired device, and by a device nobody knows (above 2^53)
  const std::uint64_t stranger = (1ull << 60) + 3;
  doc->set_device_peer(paired.engine->peer_id());
  insert_at(*doc, 5, "theirs ");
  doc->set_device_peer(stranger);
  insert_at(*doc, 12, "?");
  store_doc(d, *doc);
  authorize(*d.engine, *paired.engine, false);  // unauthorised peers still label

  n = ok(d, "get_note", {{"id", id}});
  const std::string paired_id = paired.engine->endpoint_id().to_string();
  std::vector<Json> want{
      Json({{"peerId", std::to_string(d.engine->peer_id())}, {"label", "you"}, {"isYou", true},
            {"endpointId", d.engine->endpoint_id().to_string()}}),
      Json({{"peerId", std::to_string(paired.engine->peer_id())}, {"label", "peer " + paired_id.substr(0, 8) + "\u2026"},
            {"isYou", false}, {"endpointId", paired_id}}),
      Json({{"peerId", std::to_string(stranger)}, {"label", "unknown device " + std::to_string(stranger)},
            {"isYou", false}, {"endpointId", nullptr}}),
  };
  std::sort(want.begin(), want.end(), [](const Json& a, const Json& b) {
    return std::stoull(a["peerId"].get<std::string>()) < std::stoull(b["peerId"].get<std::string>());
  });
  EXPECT_EQ(n["authors"], Json(want));

  // the peer's record removed: its text is an unknown device's
  ASSERT_TRUE(d.engine->peer_store().remove(paired_id).has_value());
  const Json relabelled = ok(d, "get_note", {{"id", id}});
  for (const auto& a : relabelled["authors"])
    if (a["peerId"] == std::to_string(paired.engine->peer_id())) {
      EXPECT_EQ(a["endpointId"], nullptr);
    }
  // an emptied body has no authors
  ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", ""}});
  EXPECT_EQ(ok(d, "get_note", {{"id", id}})["authors"], Json::array());
}

TEST_F(NoteCommandTest, ListOrderPreviewAndMultiAuthor) {
  Device& d = device();
  EXPECT_EQ(ok(d, "list_notes"), Json::array());
  const std::string emoji = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  struct Case {
    std::string body;
    std::string preview;
  };
  const std::vector<Case> cases{
      {" \t\n\u00A0\u3000", ""},
      {"one\n\n  two", "one two"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {emoji, emoji},
      {std::string(79, 'y') + "\u2028z", std::string(79, 'y') + " "},
      {"**mark**\tdown", "**mark** down"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) put_doc(d, id_n(int(10 + i)), "n", false, cases[i].body, 50);
  put_doc(d, id_n(2), "newest", false, "", 300);
  put_doc(d, id_n(1), "cat", true, "a category with a body", 400);
  const Json list = ok(d, "list_notes");
  ASSERT_EQ(list.size(), cases.size() + 1);
  EXPECT_EQ(list[0]["id"], id_n(2));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(list[i + 1]["id"], id_n(int(10 + i))) << "ties keep id order";
    EXPECT_EQ(list[i + 1]["preview"], cases[i].preview) << i;
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "title", "updatedAt", "preview", "multiAuthor", "categories"));
  EXPECT_EQ(ok(d, "list_notes"), list);

  // multiAuthor follows the authors of the text now present
  const std::string id = ok(d, "create_note", {{"title", "m"}});
  ok(d, "save_note", {{"id", id}, {"title", "m"}, {"body", "abc"}});
  auto multi = [&] {
    for (const auto& s : ok(d, "list_notes"))
      if (s["id"] == id) return s["multiAuthor"].get<bool>();
    return false;
  };
  EXPECT_FALSE(multi());
  auto doc = stored_doc(d, id);
  doc->set_device_peer(77);
  insert_at(*doc, 3, "def");
  store_doc(d, *doc);
  EXPECT_TRUE(multi());
  ok(d, "get_note", {{"id", id}});
  ok(d, "save_note", {{"id", id}, {"title", "m"}, {"body", "abc"}});
  EXPECT_FALSE(multi());
}

TEST_F(NoteCommandTest, SearchAndCreate) {
  Device& d = device();
  put_doc(d, id_n(1), "Shopping", false, std::string(90, '.') + " \u00C9T\u00C9 caf\u00E9 \u039F\u0394\u039F\u03A3", 10);
  put_doc(d, id_n(2), "other", false, "nothing", 20);
  put_doc(d, id_n(3), "Café", true, "", 30);
  // The same letters written two ways: precomposed, and a base letter with its combining mark.
  put_doc(d, id_n(4), "Precomposed", false, "r\u00E9sum\u00E9 " + std::string(90, '.') + " na\u00EFve", 40);
  put_doc(d, id_n(5), "Decomposed", false, "re\u0301sume\u0301 " + std::string(90, '.') + " nai\u0308ve", 50);
  EXPECT_EQ(ok(d, "search_notes", {{"query", ""}}), ok(d, "list_notes"));
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"shop", {id_n(1)}},                             // title
      {"NOTHING", {id_n(2)}},                          // preview
      {"\u00C9t\u00E9", {id_n(1)}},                    // body only, accented capitals
      {"CAF\u00C9", {id_n(1)}},                        // never the category named so
      {"\u03BF\u03B4\u03BF\u03C2", {id_n(1)}},         // final sigma
      {" caf", {id_n(1)}},
      {" noth", {}},                                   // a leading blank is kept
      {"R\u00C9SUM\u00C9", {id_n(5), id_n(4)}},        // in the preview, either way
      {"re\u0301sume\u0301", {id_n(5), id_n(4)}},
      {"NAI\u0308VE", {id_n(5), id_n(4)}},             // in the body only, either way
      {"na\u00EFve", {id_n(5), id_n(4)}},
      {"resume", {}},                                  // accents are not folded away
  };
  for (const auto& c : cases) EXPECT_EQ(field(ok(d, "search_notes", {{"query", c.query}}), "id"), c.ids) << c.query;

  const std::string a = ok(d, "create_note", {{"title", ""}});
  const std::string b = ok(d, "create_note", {{"title", ""}});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(stored_doc(d, a)->title(), "");
  EXPECT_EQ(stored_doc(d, a)->generation(), 1);
}

TEST_F(NoteCommandTest, SaveAndDelete) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  put_doc(d, id, "t", false, "", 5);
  for (int i = 0; i < 2; ++i) {
    ok(d, "save_note", {{"id", id}, {"title", " same "}, {"body", " body "}});
    auto doc = stored_doc(d, id);
    EXPECT_EQ(doc->title(), " same ");
    EXPECT_EQ(doc->body(), " body ");
    EXPECT_GT(doc->meta_i64("updated_at"), 5);
    put_doc(d, id, " same ", false, " body ", 5);
  }
  EXPECT_EQ(ok(d, "delete_note", {{"id", id}}), nullptr);
  EXPECT_EQ(err(d, "get_note", {{"id", id}}), "note not found");
  // The page learns a note it shows was deleted by these two, by their kind.
  for (const auto& [command, args] : {std::pair<const char*, Json>{"get_note", {{"id", id}}},
                                      {"save_note", {{"id", id}, {"title", "t"}, {"body", "typed after"}}}}) {
    const Error gone = failure(d, command, args);
    EXPECT_EQ(gone.kind(), ErrorKind::NotFound) << command;
    EXPECT_EQ(gone.message(), "note not found") << command;
  }
  const std::string never = id_n(99);
  EXPECT_EQ(ok(d, "delete_note", {{"id", never}}), nullptr);
  EXPECT_TRUE(d.engine->note_store().get_tombstone(*core::NoteId::parse_hex(never))->has_value());
  EXPECT_EQ(err(d, "delete_note", {{"id", "x"}}), "invalid note id: note id must be 32 hex chars, got 1");
}

TEST_F(NoteCommandTest, AttachmentData) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  // "" is an attachment of no bytes
  Json a = ok(d, "add_attachment", {{"id", id}, {"name", " leading"}, {"mime", ""}, {"dataBase64", ""}});
  EXPECT_EQ(a["size"], 0);
  EXPECT_EQ(a["hash"], "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(a["name"], " leading");
  EXPECT_EQ(a["mime"], "");
  EXPECT_EQ(ok(d, "get_attachment_data", {{"hash", a["hash"]}}), "");

  for (const auto& [data, tail] : std::vector<std::pair<std::string, std::string>>{{"A", "=="}, {"AB", "="}, {"ABC", "D"}}) {
    const std::string b64 = crypto::base64_encode(crypto::bytes_of(data), crypto::kBase64Standard);
    Json att = ok(d, "add_attachment", {{"id", id}, {"name", "f"}, {"mime", "text/plain"}, {"dataBase64", b64}});
    std::string hash = att["hash"];
    for (auto& ch : hash) ch = char(std::toupper(ch));
    const std::string back = ok(d, "get_attachment_data", {{"hash", "  " + hash + " "}});
    EXPECT_EQ(back.size(), 4u);
    EXPECT_TRUE(back.ends_with(tail)) << back;
    EXPECT_EQ(back, b64);
  }
  // the same file twice: one blob, two references
  Json x = ok(d, "add_attachment", {{"id", id}, {"name", "f"}, {"mime", "m"}, {"dataBase64", "QUJD"}});
  Json y = ok(d, "add_attachment", {{"id", id}, {"name", "f"}, {"mime", "m"}, {"dataBase64", "QUJD"}});
  EXPECT_EQ(x["hash"], y["hash"]);
  EXPECT_NE(x["id"], y["id"]);
  const Json note = ok(d, "get_note", {{"id", id}});
  EXPECT_EQ(note["attachments"].size(), 6u);

  // removal keeps the bytes
  EXPECT_EQ(ok(d, "delete_attachment", {{"id", id}, {"attachmentId", x["id"]}}), nullptr);
  EXPECT_EQ(err(d, "delete_attachment", {{"id", id}, {"attachmentId", x["id"]}}), "attachment not found on this note");
  EXPECT_EQ(ok(d, "get_note", {{"id", id}})["attachments"].size(), 5u);
  EXPECT_EQ(ok(d, "get_attachment_data", {{"hash", x["hash"]}}), "QUJD");
}

TEST_F(NoteCommandTest, AttachmentUploadIsStrictBase64WithinTheCap) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  const std::string line(76, 'A');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"QQ", "Invalid padding"},
      {"QUFBQ", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {line + "\n" + "QUFB", "Invalid symbol 10, offset 76."},
      {"QU-B", "Invalid symbol 45, offset 2."},
      {"QU_B", "Invalid symbol 95, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ==QUFB", "Invalid symbol 61, offset 2."},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(err(d, "add_attachment", {{"id", id}, {"name", "n"}, {"mime", "m"}, {"dataBase64", text}}),
              "invalid base64 attachment data: " + message)
        << text;
  // decoding comes first: a bad id with bad content reports the content
  EXPECT_EQ(err(d, "add_attachment", {{"id", "x"}, {"name", "n"}, {"mime", "m"}, {"dataBase64", "QQ"}}),
            "invalid base64 attachment data: Invalid padding");
  EXPECT_EQ(err(d, "add_attachment", {{"id", "x"}, {"name", "n"}, {"mime", "m"}, {"dataBase64", "QUJD"}}),
            "invalid note id: note id must be 32 hex chars, got 1");

  const crypto::Bytes cap(core::MAX_BLOB_BYTES, 0x61);
  std::string text = crypto::base64_encode(cap, crypto::kBase64Standard);
  Json at_cap = ok(d, "add_attachment", {{"id", id}, {"name", "n"}, {"mime", "m"}, {"dataBase64", text}});
  EXPECT_EQ(at_cap["size"], 33554432);
  crypto::Bytes over = cap;
  over.push_back(0x61);
  text = crypto::base64_encode(over, crypto::kBase64Standard);
  const auto blake_over = crypto::blake3(over);
  EXPECT_EQ(err(d, "add_attachment", {{"id", id}, {"name", "n"}, {"mime", "m"}, {"dataBase64", text}}),
            "attachment of 33554433 bytes exceeds the 32 MiB cap");
  core::BlobHash h;
  std::copy(blake_over.begin(), blake_over.end(), h.bytes.begin());
  EXPECT_FALSE(*d.engine->note_store().has_blob(h));
  EXPECT_EQ(ok(d, "get_note", {{"id", id}})["attachments"].size(), 1u);
}

TEST_F(NoteCommandTest, CategoriesListAndChange) {
  Device& d = device();
  EXPECT_EQ(ok(d, "list_categories"), Json::array());
  // equal lower-case keys keep id order
  put_doc(d, id_n(1), "Alpha", true);
  put_doc(d, id_n(2), "alpha", true);
  put_doc(d, id_n(3), "beta", true);
  put_doc(d, id_n(4), "alpha", true);
  put_doc(d, id_n(5), "Alpha", true);
  put_doc(d, id_n(6), "\u00C9t\u00E9", true);
  put_doc(d, id_n(7), "work two", true);
  put_doc(d, id_n(8), "work", true);
  put_doc(d, id_n(9), "zebra", true);
  put_doc(d, id_n(10), "a note", false);
  const Json list = ok(d, "list_categories");
  EXPECT_EQ(field(list, "name"), (std::vector<std::string>{"Alpha", "alpha", "alpha", "Alpha", "beta", "work",
                                                           "work two", "zebra", "\u00C9t\u00E9"}));
  EXPECT_EQ(field(list, "id"), (std::vector<std::string>{id_n(1), id_n(2), id_n(4), id_n(5), id_n(3), id_n(8), id_n(7),
                                                         id_n(9), id_n(6)}));
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "updatedAt"));

  const std::string c1 = ok(d, "create_category", {{"name", ""}});
  const std::string c2 = ok(d, "create_category", {{"name", ""}});
  EXPECT_NE(c1, c2);
  EXPECT_TRUE(stored_doc(d, c1)->is_category());
  ok(d, "rename_category", {{"id", c1}, {"name", "aaa"}});
  const Json renamed = ok(d, "list_categories");
  EXPECT_EQ(renamed[0]["id"], c2);
  EXPECT_EQ(renamed[1]["id"], c1);
  EXPECT_EQ(renamed[1]["name"], "aaa");
  EXPECT_EQ(ok(d, "get_note", {{"id", c1}})["title"], "aaa");

  // memberships: any keys, compared byte for byte; a key given twice is added once more
  const std::string note = ok(d, "create_note", {{"title", "n"}});
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", {c1, "never-existed", c1}}});
  EXPECT_THAT(stored_doc(d, note)->category_ids(), ::testing::UnorderedElementsAre(c1, "never-existed"));
  EXPECT_THAT(field(Json(ok(d, "list_notes")), "id"), ElementsAre(note, id_n(10)));
}

// ---- mends ----

TEST_F(NoteCommandTest, RemoteInsertionSurvivesTheSaveOfAnOlderPage) {
  Device& a = device();
  Device& b = device();
  const std::string id = ok(a, "create_note", {{"title", "t"}});
  ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "hello world"}});
  ok(a, "get_note", {{"id", id}});  // the page's base

  // B's insertion, merged into the stored note while A's page is unsaved
  auto doc = stored_doc(a, id);
  doc->set_device_peer(b.engine->peer_id());
  insert_at(*doc, 6, "big ");
  store_doc(a, *doc);

  ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "hello world, again"}});
  auto saved = stored_doc(a, id);
  EXPECT_EQ(saved->body(), "hello big world, again");
  const std::uint64_t pa = a.engine->peer_id(), pb = b.engine->peer_id();
  std::vector<std::uint64_t> want(6, pa);
  want.insert(want.end(), 4, pb);
  want.insert(want.end(), 12, pa);
  EXPECT_EQ(char_authors(*saved), want);

  // A deletes a word of the base; B's word stays
  ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "hello world"}});
  EXPECT_EQ(stored_doc(a, id)->body(), "hello big world");
  doc = stored_doc(a, id);
  doc->set_device_peer(pb);
  remove_at(*doc, 0, 6);  // B drops "hello "
  store_doc(a, *doc);
  ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "hello wide world"}});
  EXPECT_EQ(stored_doc(a, id)->body(), "big wide world");

  // without a base the page's text is taken whole
  a.state->bases->forget(*core::NoteId::parse_hex(id));
  ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "fresh"}});
  EXPECT_EQ(stored_doc(a, id)->body(), "fresh");
}

// A page that sends the text its edit started from removes only what it
// showed, whoever else read the note meanwhile, and is answered with the
// stored note whenever that holds more than it sent.
TEST_F(NoteCommandTest, ASaveAgainstTheSentBaseKeepsWhatThePageNeverShowed) {
  Device& a = device();
  Device& b = device();
  const std::string id = ok(a, "create_note", {{"title", "t"}});
  EXPECT_EQ(ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", "one two"}, {"base", ""}}), Json(nullptr));

  auto doc = stored_doc(a, id);
  doc->set_device_peer(b.engine->peer_id());
  insert_at(*doc, 7, " three");
  store_doc(a, *doc);
  ok(a, "get_note", {{"id", id}});  // another caller reads the note: the page's base stays its own

  struct Case {
    const char* page;
    const char* base;
    const char* stored;
  } cases[] = {
      {"one", "one two", "one three"},                  // the page removed "two", which it showed
      {"one more", "one", "one three more"},            // typing on top of what the last save sent
      {"one three more", "one three more", nullptr},  // what the page sends is what is stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const Json answer = ok(a, "save_note", {{"id", id}, {"title", "t"}, {"body", c.page}, {"base", c.base}});
    const std::string stored = c.stored ? c.stored : c.page;
    EXPECT_EQ(stored_doc(a, id)->body(), stored);
    if (c.stored) {
      EXPECT_EQ(answer.at("body"), stored);
      EXPECT_EQ(answer.at("id"), id);
      EXPECT_EQ(answer.at("authors").size(), 2u);
    } else {
      EXPECT_EQ(answer, Json(nullptr));
    }
  }

  // A base of another type is refused, and nothing changes.
  EXPECT_EQ(err(a, "save_note", {{"id", id}, {"title", "x"}, {"body", "x"}, {"base", 3}}),
            "invalid args `base` for command `save_note`: expected a string, got number");
  EXPECT_EQ(stored_doc(a, id)->body(), "one three more");
  EXPECT_EQ(stored_doc(a, id)->title(), "t");
}

// Positions count scalars, not bytes: multi-byte text before the edits.
TEST_F(NoteCommandTest, MergedEditsLandAtScalarPositions) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", "\u00E9\U0001F600 x"}});
  auto doc = stored_doc(d, id);
  doc->set_device_peer(9);
  insert_at(*doc, 1, "\u00FC");
  store_doc(d, *doc);
  ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", "\u00E9\U0001F600 yx"}});
  EXPECT_EQ(stored_doc(d, id)->body(), "\u00E9\u00FC\U0001F600 yx");
}

TEST_F(NoteCommandTest, SaveWaitsForTheNoteLockAndKeepsWhatWasStoredUnderIt) {
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", "abc"}});
  const auto note_id = *core::NoteId::parse_hex(id);

  std::optional<core::NoteGuard> held(d.engine->note_store().lock_note(note_id));
  std::atomic<bool> done = false;
  std::thread saver([&] {
    ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", "abcd"}});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // a sync session stores the note meanwhile
  auto doc = stored_doc(d, id);
  doc->set_device_peer(5);
  insert_at(*doc, 0, "X");
  ASSERT_TRUE(d.engine->note_store().save_note(*doc, *held).has_value());
  held.reset();
  saver.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(stored_doc(d, id)->body(), "Xabcd");
}

// Every text a command stores must be UTF-8 (a note holding other bytes
// could never be read again): each is refused with an error naming it, and
// nothing changes, a blob included.
TEST_F(NoteCommandTest, TextsThatAreNotUtf8AreRefusedAndNothingChanges) {
  Device& d = device();
  Device& other = device();
  authorize(*d.engine, *other.engine);
  const std::string peer = other.engine->endpoint_id().to_string();
  const std::string note = ok(d, "create_note", {{"title", "title"}});
  ok(d, "save_note", {{"id", note}, {"title", "title"}, {"body", "body"}});
  const std::string cat = ok(d, "create_category", {{"name", "tag"}});
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", {cat}}});
  ok(d, "set_device_name", {{"name", "desk"}});
  ok(d, "rename_peer", {{"endpointId", peer}, {"nickname", "laptop"}});
  const std::string data = "QUJD";  // "ABC"
  const std::string blob = crypto::to_hex(crypto::blake3(crypto::bytes_of("ABC")));

  // What a user could see of the stored data.
  auto everything = [&] {
    Json all = Json::array();
    for (const char* c : {"list_notes", "list_categories", "list_peers"}) all.push_back(ok(d, c));
    all.push_back(ok(d, "get_note", {{"id", note}}));
    all.push_back(ok(d, "get_status")["deviceName"]);
    all.push_back(err(d, "get_attachment_data", {{"hash", blob}}));
    return all;
  };
  const Json before = everything();

  struct Case {
    std::string command;
    std::function<Json(const std::string&)> args;
    std::string error;
    bool forget_base = false;  // save the page's text whole
  };
  const std::string on_note = " on note " + note + ": ";
  const std::vector<Case> cases{
      {"create_note", [&](const std::string& t) { return Json{{"title", t}}; },
       "create note: insert meta title: title is not valid UTF-8"},
      {"save_note", [&](const std::string& t) { return Json{{"id", note}, {"title", t}, {"body", "new body"}}; },
       "set title: set title" + on_note + "title is not valid UTF-8"},
      {"save_note", [&](const std::string& t) { return Json{{"id", note}, {"title", "new title"}, {"body", t}}; },
       "set body: set body" + on_note + "body is not valid UTF-8"},
      {"save_note", [&](const std::string& t) { return Json{{"id", note}, {"title", "new title"}, {"body", t}}; },
       "set body: set body" + on_note + "body is not valid UTF-8", true},
      {"add_attachment",
       [&](const std::string& t) { return Json{{"id", note}, {"name", t}, {"mime", "text/plain"}, {"dataBase64", data}}; },
       "add attachment ref: insert attachment name: attachment name is not valid UTF-8"},
      {"add_attachment",
       [&](const std::string& t) { return Json{{"id", note}, {"name", "a.txt"}, {"mime", t}, {"dataBase64", data}}; },
       "add attachment ref: insert attachment mime: attachment mime type is not valid UTF-8"},
      {"create_category", [&](const std::string& t) { return Json{{"name", t}}; },
       "create category: insert meta title: category name is not valid UTF-8"},
      {"rename_category", [&](const std::string& t) { return Json{{"id", cat}, {"name", t}}; },
       "rename category: set title on note " + cat + ": title is not valid UTF-8"},
      {"set_note_categories", [&](const std::string& t) { return Json{{"id", note}, {"categoryIds", {cat, t}}}; },
       "add note to category: create category membership map" + on_note + "category id is not valid UTF-8"},
      {"set_device_name", [&](const std::string& t) { return Json{{"name", t}}; },
       "set device name: a device name must be valid UTF-8"},
      {"rename_peer", [&](const std::string& t) { return Json{{"endpointId", peer}, {"nickname", t}}; },
       "rename peer: a nickname must be valid UTF-8"},
  };
  // The byte 0xFF, a cut sequence, a surrogate.
  const std::vector<std::string> bad_texts{"\xFF", "new \xE2\x82", "\xED\xB0\x80"};
  for (std::size_t k = 0; k < bad_texts.size(); ++k)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + ", bad text " + std::to_string(k));
      const auto note_id = *core::NoteId::parse_hex(note);
      if (c.forget_base) {
        d.state->bases->forget(note_id);
      } else {
        d.state->bases->remember(note_id, "body");  // as the page's "get_note" left it
      }
      LogCapture log;
      EXPECT_EQ(err(d, c.command, c.args(bad_texts[k])), c.error);
      EXPECT_TRUE(log.matching({"live sync triggered"}).empty());
      EXPECT_EQ(everything(), before);
    }
}

// A whole rewrite is diffed only within the save's limit, then replaced
// whole: the note holds exactly what was sent. The clock here is past the
// limit at its first look; with the old text typed on another device, every
// character is this device's afterwards, which a full diff would not do.
TEST_F(NoteCommandTest, AMegabyteRewritePastTheDiffLimitSavesExactlyTheSentText) {
  auto reads = std::make_shared<double>(0);
  notes_ = std::make_shared<const core::NoteDocs>(core::BodyDiffLimit{0, [reads] { return (*reads)++; }});
  Device& d = device();
  const std::string id = ok(d, "create_note", {{"title", "t"}});
  std::string old_body, new_body;
  for (int i = 0; i < 512 * 1024; ++i) {
    old_body += "ab";
    new_body += "ba";
  }
  auto doc = stored_doc(d, id);
  doc->set_device_peer(77);
  insert_at(*doc, 0, old_body);
  store_doc(d, *doc);
  for (bool with_base : {true, false}) {
    SCOPED_TRACE(with_base ? "merged against the page's base" : "taken whole");
    if (with_base) {
      ASSERT_EQ(ok(d, "get_note", {{"id", id}})["body"], old_body);
    } else {
      d.state->bases->forget(*core::NoteId::parse_hex(id));
    }
    const double reads_before = *reads;
    ok(d, "save_note", {{"id", id}, {"title", "t"}, {"body", new_body}});
    EXPECT_GT(*reads, reads_before);
    auto saved = stored_doc(d, id);
    EXPECT_EQ(saved->body(), new_body);
    EXPECT_EQ(saved->body_authors(), std::vector<std::uint64_t>{d.engine->peer_id()});
    std::swap(old_body, new_body);
  }
}

// The log is not encrypted: at every level, trace included, it says how
// long what the user typed is, never what it says.
TEST_F(NoteCommandTest, LogLinesCarryLengthsNotUserText) {
  Device& d = device();
  Device& other = device();
  authorize(*d.engine, *other.engine);
  LogCapture log;
  const std::string note = ok(d, "create_note", {{"title", "SecretTitleOne"}});
  ok(d, "save_note", {{"id", note}, {"title", "SecretTitleTwo"}, {"body", "SecretBodyText"}});
  ok(d, "search_notes", {{"query", "SecretQuery"}});
  ok(d, "add_attachment", {{"id", note}, {"name", "SecretFile.txt"}, {"mime", "text/plain"}, {"dataBase64", ""}});
  const std::string cat = ok(d, "create_category", {{"name", "SecretCategory"}});
  ok(d, "rename_category", {{"id", cat}, {"name", "SecretRenamed"}});
  ok(d, "set_device_name", {{"name", "SecretDevice"}});
  ok(d, "rename_peer", {{"endpointId", other.engine->endpoint_id().to_string()}, {"nickname", "SecretNick"}});
  ok(d, "list_notes");
  ok(d, "get_note", {{"id", note}});
  EXPECT_TRUE(log.has({"cmd: save_note", "title_len=14", "body_len=14"}));
  EXPECT_TRUE(log.has({"cmd: search_notes", "query_len=11"}));
  EXPECT_TRUE(log.has({"cmd: rename_peer", "nickname_len=10"}));
  EXPECT_TRUE(log.has({"DEBUG", "created note", "title_len=14"}));
  EXPECT_TRUE(log.has({"DEBUG", "created category", "name_len=14"}));
  EXPECT_TRUE(log.has({"DEBUG", "added attachment ref", "name_len=14"}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
}

TEST_F(NoteCommandTest, ADocumentThatCannotBeOpenedIsSkippedInLists) {
  Device& d = device();
  put_doc(d, id_n(1), "first", false, "x");
  put_raw(d, id_n(2), "not a snapshot");
  put_doc(d, id_n(3), "a category", true);
  put_doc(d, id_n(4), "last", false, "x");
  LogCapture log;
  EXPECT_EQ(field(ok(d, "list_notes"), "id"), (std::vector<std::string>{id_n(1), id_n(4)}));
  EXPECT_EQ(field(ok(d, "search_notes", {{"query", "x"}}), "id"), (std::vector<std::string>{id_n(1), id_n(4)}));
  EXPECT_EQ(field(ok(d, "list_categories"), "id"), (std::vector<std::string>{id_n(3)}));
  EXPECT_EQ(log.matching({"WARN", "note_id=" + id_n(2), "error=import snapshot for note"}).size(), 3u);
  // a listing the page still holds skipped the same note, and says so
  for (const char* command : {"list_notes", "list_categories"}) {
    const auto first = given(d, command, Json::object(), std::nullopt);
    const auto held = given(d, command, Json::object(), first.tag);
    EXPECT_TRUE(held.held) << command;
  }
  EXPECT_EQ(log.matching({"WARN", "note_id=" + id_n(2), "error=import snapshot for note"}).size(), 7u);
  // one note alone is still an error
  EXPECT_EQ(err(d, "get_note", {{"id", id_n(2)}}), "load note: import snapshot for note " + id_n(2) + ": Decode error: (Invalid import data)");
}

// A listing is named by a tag; called again with that tag held, it is
// answered by the tag alone until anything stored changes, and then with
// the new result, the one an untagged call gets, under a new tag.
TEST_F(NoteCommandTest, AListingUnchangedSinceItsTagIsAnsweredByTheTag) {
  Device& d = device();
  const std::string cat = ok(d, "create_category", {{"name", "Tag"}});
  const std::string note = ok(d, "create_note", {{"title", "Tagged"}});
  struct Listed {
    const char* command;
    Json args;
    std::string tag;
  };
  std::vector<Listed> listed{{"list_notes", Json::object(), {}},
                             {"list_categories", Json::object(), {}},
                             {"search_notes", {{"query", "TAGGED"}}, {}},
                             {"search_notes", {{"query", ""}}, {}}};
  // Each listing as the page would find it now, holding the tag it had.
  const auto expect_changed = [&](const char* after) {
    SCOPED_TRACE(after);
    for (auto& l : listed) {
      SCOPED_TRACE(l.command + (" " + l.args.dump()));
      const auto g = given(d, l.command, l.args, l.tag.empty() ? std::nullopt : std::optional(l.tag));
      ASSERT_FALSE(g.held);
      ASSERT_TRUE(g.answer.has_value()) << g.answer.error();
      EXPECT_EQ(*g.answer, ok(d, l.command, l.args));
      EXPECT_FALSE(g.tag.empty());
      EXPECT_NE(g.tag, l.tag);
      l.tag = g.tag;
      const auto again = given(d, l.command, l.args, l.tag);
      EXPECT_TRUE(again.held);
      EXPECT_EQ(again.tag, l.tag);
      // a tag the page does not hold now: the result again
      const auto stale = given(d, l.command, l.args, "0000000000000000.1.p.0");
      EXPECT_FALSE(stale.held);
      EXPECT_EQ(stale.tag, l.tag);
    }
  };
  expect_changed("first listing");
  ok(d, "save_note", {{"id", note}, {"title", "Tagged"}, {"body", "a body"}});
  expect_changed("a save");
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", Json::array({cat})}});
  expect_changed("tags set");
  ok(d, "rename_category", {{"id", cat}, {"name", "Renamed"}});
  expect_changed("a category renamed");
  auto doc = stored_doc(d, note);
  doc->set_device_peer(0x1234);
  insert_at(*doc, 0, "typed elsewhere ");
  store_doc(d, *doc);
  expect_changed("a note stored as sync stores it");
  ok(d, "create_note", {{"title", "Second"}});
  expect_changed("a note created");
  ok(d, "delete_note", {{"id", note}});
  expect_changed("a note deleted");
  ok(d, "delete_category", {{"id", cat}});
  expect_changed("a category deleted");

  // Another query's tag is not this one's; a reply that takes no tags gets the result.
  const auto tagged = given(d, "search_notes", {{"query", "tagged"}}, std::nullopt);
  const auto other = given(d, "search_notes", {{"query", "second"}}, tagged.tag);
  EXPECT_FALSE(other.held);
  EXPECT_NE(other.tag, tagged.tag);
  auto rec = std::make_shared<Recorded>();
  shell::Reply plain([rec](shell::Answer a) {
    std::lock_guard g(rec->lock);
    rec->answers.push_back(std::move(a));
    rec->changed.notify_all();
  });
  ASSERT_TRUE(invoke_command(env_of(&d), shell::CommandCall{"search_notes", {{"query", "tagged"}}, "main", true, plain,
                                                              tagged.tag}));
  const auto a = rec->first(std::chrono::seconds(60));
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, ok(d, "search_notes", {{"query", "tagged"}}));
}

// What a program that keeps no listings wrote on a save: the sealed snapshot
// and its head; with `head` false, one older still that kept no heads either.
void save_as_older_code(const core::NoteStore& store, core::NoteDoc& doc, bool head) {
  using namespace core::store_detail;
  auto snapshot = doc.export_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  const auto stored = core::store::encrypt_value(store.cipher_cell(), *snapshot);
  auto txn = store.database()->begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto notes = (*txn)->open_table(kNotesTable);
    ASSERT_TRUE(notes.has_value());
    ASSERT_TRUE(notes->insert(doc.note_id().bytes, stored).has_value());
    if (head) {
      auto heads = (*txn)->open_table(kHeadsTable);
      ASSERT_TRUE(heads.has_value());
      const auto value = core::encode_head(core::stored_digest(stored), *doc.head());
      ASSERT_TRUE(heads->insert(doc.note_id().bytes, core::store::encrypt_value(store.cipher_cell(), value)).has_value());
    }
  }
  ASSERT_TRUE((*txn)->commit().has_value());
}

// A seeded store of notes and categories from three devices, some merged,
// some written by older programs, plain and sealed; the commands must answer
// exactly what opening every document answers (so the page highlights the
// same stretches of the same previews), before the records are made, after,
// after edits of every kind and after notes came by sync from a paired
// device; and, asked as the window asks, answer by their tag only while the
// result held is still that one.
TEST_F(NoteCommandTest, ListingsAnswerAsTheDocumentsDo) {
  core::StorageKey key;
  key.bytes.fill(7);
  // Once on a plain store and once on a sealed one, as a paired device keeps.
  const auto run = [&](bool sealed) {
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Device& d = device();
    if (sealed) d.engine->note_store().set_cipher(core::StoreCipher(key));
    const core::NoteStore& store = d.engine->note_store();
    const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    static const std::vector<std::string> kWords{
        "note", "Café", "ΟΔΟΣ", "straße", "\xF0\x9F\x98\x80", "İstanbul", "**bold**", "x", "SYNC", "é", "ǅ", "qq"};
    static const std::vector<std::string> kGaps{" ", "\n", "\t", "  ", "\u00A0", "\n\n", "\u3000", ""};
    const auto text_of = [&](std::size_t words) {
      std::string s;
      for (std::size_t i = 0; i < words; ++i) s += kWords[pick(kWords.size())] + kGaps[pick(kGaps.size())];
      return s;
    };
    const std::uint64_t peers[3] = {d.engine->peer_id(), 0x1234, (1ull << 60) + 5};

    std::vector<std::string> categories;
    for (int i = 0; i < 4; ++i)
      categories.push_back(ok(d, "create_category", {{"name", text_of(1 + pick(2))}}).get<std::string>());
    std::vector<core::NoteId> ids;
    for (int i = 0; i < 40; ++i) {
      auto doc = notes_->create(text_of(pick(3))).value();
      doc->set_device_peer(peers[pick(3)]);
      insert_at(*doc, 0, text_of(pick(60)));
      if (pick(3) == 0) {  // typed on another device meanwhile and merged in
        auto other = notes_->from_snapshot(doc->note_id(), doc->export_snapshot().value()).value();
        other->set_device_peer(peers[1 + pick(2)]);
        insert_at(*other, 0, text_of(1 + pick(5)));
        ASSERT_TRUE(doc->import(other->export_updates(doc->oplog_vv()).value()).has_value());
      }
      for (const auto& c : categories) {
        if (pick(3) == 0) {
          ASSERT_TRUE(doc->add_category(c).has_value());
        }
      }
      if (pick(4) == 0) {
        ASSERT_TRUE(doc->add_attachment("a.png", "image/png", 3, std::string(64, 'a')).has_value());
      }
      set_meta(*doc, "updated_at", std::int64_t(100 + pick(5)));  // ties
      switch (pick(4)) {
        case 0: save_as_older_code(store, *doc, true); break;
        case 1: save_as_older_code(store, *doc, false); break;
        default: store_doc(d, *doc);
      }
      ids.push_back(doc->note_id());
    }
    // Notes given records, then saved again by an older program: the records went stale.
    for (int i = 0; i < 6; ++i) {
      auto doc = stored_doc(d, ids[pick(ids.size())].to_hex());
      store_doc(d, *doc);
      insert_at(*doc, 0, text_of(2));
      save_as_older_code(store, *doc, true);
    }

    std::vector<std::string> queries{"", " ", "qqqq", "CAFÉ", "σ", "İ", "straSSe", "\n", "e\u0301", "ǆ"};
    for (int i = 0; i < 10; ++i) {
      const std::string w = kWords[pick(kWords.size())];
      queries.push_back(pick(2) ? w : w.substr(0, 1 + pick(w.size())));
    }
    // And as the window's page asks, holding what it was answered before: a
    // held answer only while that result is still the one rebuilt.
    std::map<std::string, std::pair<std::string, Json>> kept;  // by call: tag, result
    const auto as_held = [&](const std::string& command, const Json& args) {
      // (queries are cut anywhere, also inside a letter: no JSON text of them)
    auto& [tag, result] = kept[command + "\n" + args.value("query", std::string())];
      const auto g = given(d, command, args, tag.empty() ? std::nullopt : std::optional(tag));
      if (!g.held) {
        EXPECT_TRUE(g.answer.has_value());
        tag = g.tag;
        result = g.answer.value_or(Json());
      }
      return result;
    };
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(ok(d, "list_notes"), rebuilt_answer(store, *notes_, std::nullopt));
      EXPECT_EQ(ok(d, "list_categories"), rebuilt_answer(store, *notes_, std::nullopt, true));
      EXPECT_EQ(as_held("list_notes", Json::object()), rebuilt_answer(store, *notes_, std::nullopt));
      EXPECT_EQ(as_held("list_categories", Json::object()), rebuilt_answer(store, *notes_, std::nullopt, true));
      for (const auto& q : queries) {
        EXPECT_EQ(ok(d, "search_notes", {{"query", q}}), rebuilt_answer(store, *notes_, q)) << q;
        EXPECT_EQ(as_held("search_notes", {{"query", q}}), rebuilt_answer(store, *notes_, q)) << q;
      }
    };
    check("records made on first read");
    check("records read");

    for (int i = 0; i < 12; ++i) {
      const std::size_t at = pick(ids.size());
      const std::string id = ids[at].to_hex();
      switch (pick(5)) {
        case 0: ok(d, "save_note", {{"id", id}, {"title", text_of(1)}, {"body", text_of(pick(30))}}); break;
        case 1: ok(d, "set_note_categories", {{"id", id}, {"categoryIds", Json::array({categories[pick(4)]})}}); break;
        case 2: ok(d, "rename_category", {{"id", categories[pick(4)]}, {"name", text_of(1)}}); break;
        case 3:
          ok(d, "delete_note", {{"id", id}});
          ids.erase(ids.begin() + std::ptrdiff_t(at));
          break;
        default: {
          auto doc = stored_doc(d, id);
          doc->set_device_peer(peers[1 + pick(2)]);
          insert_at(*doc, 0, text_of(3));
          store_doc(d, *doc);
        }
      }
    }
    ok(d, "delete_category", {{"id", categories[0]}});
    check("after edits");

    // Notes that come by sync: typed on a paired device, some on notes of this one.
    Device& p = device();
    if (sealed) p.engine->note_store().set_cipher(core::StoreCipher(key));
    pair(*d.engine, *p.engine);
    expect_synced(sync(p.engine));
    for (int i = 0; i < 8; ++i) {
      if (pick(2) == 0 && !ids.empty()) {
        auto doc = stored_doc(p, ids[pick(ids.size())].to_hex());
        ASSERT_TRUE(doc);
        doc->set_device_peer(p.engine->peer_id());
        insert_at(*doc, 0, text_of(1 + pick(4)));
        store_doc(p, *doc);
      } else {
        const std::string made = ok(p, "create_note", {{"title", text_of(1)}}).get<std::string>();
        ok(p, "save_note", {{"id", made}, {"title", text_of(1)}, {"body", text_of(pick(20))}});
      }
    }
    expect_synced(sync(d.engine));
    check("after notes came by sync");
  };
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed store" : "plain store");
    run(sealed);
  }
}

// What one step of the run below left stored.
struct SaveStep {
  std::string what, body, title;
  std::vector<std::string> categories;
  std::optional<std::string> answered;  // the body a save answered with
  friend bool operator==(const SaveStep&, const SaveStep&) = default;
};

// "save_note" keeps the note's document open between saves; whatever is
// stored under it meanwhile (a sync, another command, a resealing, a
// deletion) must reach the next save as it does when every save opens the
// note. One seeded run of saves and writes from elsewhere, once with the
// kept document and once with it dropped before every save, on two devices:
// the same stored note and the same answers after every step.
TEST_F(NoteCommandTest, TheKeptDocumentNeverHidesWhatWasStoredUnderIt) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  core::StorageKey key;
  key.bytes.fill(4);
  const auto run = [&](bool keep, std::vector<SaveStep>& steps) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "d ", "epsilon "};
    Device& d = device();
    const std::string id = ok(d, "create_note", {{"title", "t"}}).get<std::string>();
    const auto note_id = *core::NoteId::parse_hex(id);
    std::string page;  // what the page shows
    bool sealed = false;
    for (int i = 0; i < 40; ++i) {
      SaveStep step;
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {  // the page typed or cut, and saves
          if (page.empty() || pick(3) != 0) page.insert(pick(page.size() + 1), kWords[pick(5)]);
          else {
            const std::size_t at = pick(page.size());
            page.erase(at, 1 + pick(std::min<std::size_t>(8, page.size() - at)));
          }
          if (!keep) d.state->kept->forget();
          const Json a = ok(d, "save_note", {{"id", id}, {"title", "t" + std::to_string(pick(3))}, {"body", page}});
          step.what = "save";
          if (!a.is_null()) {
            step.answered = a.at("body").get<std::string>();
            page = *step.answered;
          }
          if (keep) {  // kept as just stored
            auto stored = d.engine->note_store().stored_digest_of(note_id).value();
            auto kept = d.state->kept->take(note_id, stored.value());
            ASSERT_TRUE(kept) << "the save kept no document";
            EXPECT_EQ(kept->body(), stored_doc(d, id)->body());
            d.state->kept->keep(std::move(kept), *stored);
          }
          break;
        }
        case 3: {  // a peer's typing arrives by sync
          auto doc = stored_doc(d, id);
          doc->set_device_peer(0x77);
          const auto len = doc->body().size();
          insert_at(*doc, pick(len + 1), kWords[pick(5)]);
          store_doc(d, *doc);
          step.what = "sync";
          break;
        }
        case 4: {
          Json wanted = Json::array();
          for (const char* c : {"c1", "c2"})
            if (pick(2)) wanted.push_back(c);
          ok(d, "set_note_categories", {{"id", id}, {"categoryIds", wanted}});
          step.what = "categories";
          break;
        }
        case 5:
          ok(d, "add_attachment", {{"id", id}, {"name", "a"}, {"mime", "text/plain"}, {"dataBase64", "eHk="}});
          step.what = "attachment";
          break;
        case 6:
          page = ok(d, "get_note", {{"id", id}}).at("body").get<std::string>();
          step.what = "reload";
          break;
        default:
          if (!sealed) {  // paired: every value sealed anew
            d.engine->note_store().set_cipher(core::StoreCipher(key));
            ASSERT_TRUE(d.engine->note_store().migrate_plaintext().has_value());
            sealed = true;
          }
          step.what = "seal";
      }
      auto stored = stored_doc(d, id);
      step.body = stored->body();
      step.title = stored->title();
      step.categories = stored->category_ids();
      steps.push_back(std::move(step));
    }
    // Deleted, by this page or a peer: the next save finds no note.
    {
      auto g = d.engine->note_store().lock_note(note_id);
      ASSERT_TRUE(d.engine->note_store().delete_note(note_id, g).has_value());
    }
    EXPECT_EQ(err(d, "save_note", {{"id", id}, {"title", "t"}, {"body", page + "x"}}), "note not found");
    EXPECT_FALSE(d.engine->note_store().load_snapshot(note_id).value().has_value());
  };
  std::vector<SaveStep> kept, opened;
  run(true, kept);
  run(false, opened);
  ASSERT_EQ(kept.size(), opened.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " " + kept[i].what);
    EXPECT_EQ(kept[i], opened[i]);
  }
}

}  // namespace
}  // namespace vael::app::testing
