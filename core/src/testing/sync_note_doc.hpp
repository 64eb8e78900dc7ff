#pragma once

// A stand-in note document for the sync tests, until the note model's
// document implements SyncNoteDoc: an UpdateLogDoc whose operations also say
// what the note holds.
//   'G' | gen: i64 LE          sets "gen" (the highest such operation counts)
//   'A' | id | 00 | hash text  an attachment reference
//   anything else              an edit of the text
// Its snapshot is the log's mode-3 blob.

#include <memory>
#include <string>

#include "core/src/sync/note_doc.hpp"
#include "core/src/testing/update_log_doc.hpp"

namespace vael::core::testing {

class SyncTestDoc final : public SyncNoteDoc {
 public:
  explicit SyncTestDoc(NoteId id) : id_(id) {}

  void edit(std::string text) { log_.edit(peer_, UpdateLogDoc::Op(text.begin(), text.end())); }
  void attach(const std::string& attachment_id, const std::string& hash_text) {
    edit("A" + attachment_id + std::string(1, '\0') + hash_text);
  }
  // Every edit text, peer by peer.
  std::vector<std::string> edits() const {
    std::vector<std::string> out;
    for (const auto& [peer, ops] : log_.log())
      for (const auto& op : ops)
        if (!op.empty() && op[0] != 'G' && op[0] != 'A') out.emplace_back(op.begin(), op.end());
    return out;
  }
  UpdateLogDoc& log() { return log_; }

  NoteId note_id() const override { return id_; }
  std::int64_t generation() const override {
    std::int64_t gen = 0;
    for (const auto& [peer, ops] : log_.log())
      for (const auto& op : ops)
        if (op.size() == 9 && op[0] == 'G') {
          std::uint64_t v = 0;
          for (int i = 0; i < 8; ++i) v |= std::uint64_t(op[1 + i]) << (8 * i);
          gen = std::max(gen, std::int64_t(v));
        }
    return gen;
  }
  void assign_generation(std::int64_t gen) override {
    UpdateLogDoc::Op op{'G'};
    for (int i = 0; i < 8; ++i) op.push_back(std::uint8_t(std::uint64_t(gen) >> (8 * i)));
    log_.edit(peer_, std::move(op));
  }
  Result<Bytes> export_snapshot() override { return log_.export_snapshot(); }
  crdt::VersionVector oplog_vv() const override { return log_.oplog_vv(); }
  std::expected<std::vector<std::uint8_t>, crdt::CrdtError> export_updates(
      const crdt::VersionVector& from) const override {
    return log_.export_updates(from);
  }
  std::expected<void, crdt::CrdtError> import(std::span<const std::uint8_t> blob) override { return log_.import(blob); }
  void set_device_peer(std::uint64_t peer) override { peer_ = peer; }
  std::vector<AttachmentRef> attachments() const override {
    std::vector<AttachmentRef> out;
    for (const auto& [peer, ops] : log_.log())
      for (const auto& op : ops) {
        if (op.empty() || op[0] != 'A') continue;
        std::string s(op.begin() + 1, op.end());
        auto nul = s.find('\0');
        if (nul == std::string::npos) continue;
        AttachmentRef ref;
        ref.id = s.substr(0, nul);
        ref.hash = s.substr(nul + 1);
        out.push_back(std::move(ref));
      }
    return out;
  }

 private:
  NoteId id_;
  std::uint64_t peer_ = 1;
  UpdateLogDoc log_;
};

class SyncTestDocs final : public SyncNoteDocs {
 public:
  Result<std::unique_ptr<SyncNoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    auto doc = std::make_unique<SyncTestDoc>(id);
    if (!snapshot.empty())
      if (auto r = doc->import(snapshot); !r)
        return std::unexpected(error_from(r.error(), "import snapshot for note " + id.to_hex()));
    return std::unique_ptr<SyncNoteDoc>(std::move(doc));
  }
};

}  // namespace vael::core::testing
