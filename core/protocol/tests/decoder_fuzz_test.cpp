// Every decoder of outside bytes, fed random and mutated input: it returns a
// value or an error, never crashes (AddressSanitizer watches reads and
// allocation sizes); what it accepts re-encodes to something it reads the same.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/pairing/message.hpp"
#include "core/pairing/ticket.hpp"
#include "core/protocol/manifest.hpp"
#include "core/protocol/version_vector.hpp"
#include "core/store/peer/peer_store.hpp"
#include "platform/url/url.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Random bytes, or a seed with bits flipped, bytes inserted, removed or cut off.
Bytes mutate(std::mt19937_64& rng, const std::vector<Bytes>& seeds) {
  // Gives an index below n, and 0 for n = 0 to avoid a modulo by zero. `seeds` must still not be
  // empty, because its element 0 would then be read.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t(0) : std::size_t(rng() % n); };
  Bytes b;
  // About one round in eight ignores the seeds and uses 0 to 63 random bytes; the others start
  // from near-valid input, which gets deeper into a decoder.
  if (rng() % 8 == 0) {
    b.resize(pick(64));
    for (auto& x : b) x = std::uint8_t(rng());
    return b;
  }
  b = seeds[pick(seeds.size())];
  // One to four edits pile up on the same buffer. An earlier one may have emptied it, which is why
  // the cases that index or erase check first.
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 5) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= std::uint8_t(1u << (rng() % 8));
        break;
      // The + 1 allows insertion at the very end, and makes this case work on an empty buffer.
      case 1: b.insert(b.begin() + std::ptrdiff_t(pick(b.size() + 1)), std::uint8_t(rng())); break;
      case 2:
        if (!b.empty()) b.erase(b.begin() + std::ptrdiff_t(pick(b.size())));
        break;
      // The new size runs from 0 to the current one, so this only cuts off the tail.
      case 3: b.resize(pick(b.size() + 1)); break;
      case 4:
        // FF makes a varint byte announce another one, and pushes a fixed-width count far up.
        if (!b.empty()) b[pick(b.size())] = std::uint8_t(0xFF);
        break;
    }
  }
  return b;
}

// The unchanged seeds go first, so `check` sees the well-formed inputs before the mutated ones.
void fuzz(const char* what, const std::vector<Bytes>& seeds, const std::function<void(const Bytes&)>& check,
          int rounds = 20000) {
  // Seeded from a constant and the label, with no clock or random device, so the inputs do not
  // depend on when the test runs and each label gets its own sequence.
  std::mt19937_64 rng(0x5EED ^ std::hash<std::string_view>{}(what));
  for (const auto& s : seeds) check(s);
  for (int i = 0; i < rounds; ++i) check(mutate(rng, seeds));
}

// A fixed seed keeps the address test's input the same from run to run; value() throws if no id
// can be derived.
net::EndpointId some_id() {
  net::SecretSeed seed{};
  seed.fill(7);
  return net::endpoint_id_from_seed(seed).value();
}

TEST(DecoderFuzz, ManifestAndNoteIdList) {
  SyncManifest m;
  m.notes.push_back({NoteId{{1, 2, 3}}, 5});
  m.tombstones.push_back({NoteId{{9}}, 258, 2});
  // The last seed is little-endian 0x000F4240 = 1,000,000, exactly kManifestItemCap, with no
  // entries behind it: the count is within the cap but the bytes are missing.
  const std::vector<Bytes> seeds = {encode_sync_manifest({}), encode_sync_manifest(m), {0x40, 0x42, 0x0F, 0x00}};
  fuzz("manifest", seeds, [](const Bytes& b) {
    auto r = decode_sync_manifest(b);
    if (r) {
      EXPECT_EQ(encode_sync_manifest(*r), b);  // strict: only exact layouts pass
    }
  });
  const NoteId ids[2] = {NoteId{{1}}, NoteId{{2}}};
  auto changed = encode_notes_changed(ids);
  // The encoder writes the tag byte and the decoder expects it gone, hence begin() + 1 here and in
  // the comparison below. The second seed is a list of zero ids.
  const std::vector<Bytes> list_seeds = {Bytes(changed.begin() + 1, changed.end()), {0, 0, 0, 0}};
  fuzz("note-id list", list_seeds, [](const Bytes& b) {
    auto r = decode_note_id_list(b);
    if (r) {
      auto again = encode_notes_changed(*r);
      EXPECT_EQ(Bytes(again.begin() + 1, again.end()), b);
    }
  });
}

TEST(DecoderFuzz, VersionVectorAndPeerRecord) {
  crdt::VersionVector vv;
  vv.set_max(1, 3);
  vv.set_max(0xFFFFFFFFFFull, 77);
  fuzz("version vector", {encode_version_vector(vv), {0x02, 0x07, 0x02, 0x07, 0x04}}, [](const Bytes& b) {
    auto r = decode_version_vector(b);
    if (r) {
      // Values are compared here, not bytes as for the manifest. Record readers accept longer
      // varints and ignore trailing bytes, so accepted input need not equal what the encoder
      // writes.
      EXPECT_EQ(decode_version_vector(encode_version_vector(*r)).value(), *r);
    }
  }, 5000);  // each hostile count makes the engine reserve its 65,536-entry cap
  const Peer p{std::string(64, 'c'), std::string("name"), true, 1'700'000'000};
  // One seed has the optional name and one lacks it, so mutations start from both forms of the
  // option.
  fuzz("peer record", {p.encode(), Peer{"x", std::nullopt, false, 0}.encode()}, [](const Bytes& b) {
    auto r = Peer::decode(b);
    if (r) {
      EXPECT_EQ(Peer::decode(r->encode()).value(), *r);
    }
  });
}

TEST(DecoderFuzz, EndpointAddrAndPairingMessage) {
  net::EndpointAddr addr;
  addr.id = some_id();
  // IPv4, IPv6, relay and custom entries together put several address variants into the one seed.
  addr.addrs.insert(net::SocketAddr(asio::ip::make_address("10.1.2.3"), 4433));
  addr.addrs.insert(net::SocketAddr(asio::ip::make_address("::1"), 1));
  addr.addrs.insert(net::RelayUrl{"https://relay.example/"});
  addr.addrs.insert(net::CustomAddr{3, false, {1, 2, 3}});
  fuzz("endpoint addr", {encode_endpoint_addr(addr).value()}, [](const Bytes& b) {
    auto r = decode_endpoint_addr(b);
    if (r) {
      auto again = encode_endpoint_addr(*r);
      // Encoding an address can fail, so this also demands that whatever decodes can be encoded
      // again. The assertion leaves only the lambda, and the remaining rounds still run.
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(decode_endpoint_addr(*again).value(), *r);
    }
  });
  PairingRequest req{std::string(64, 'a'), {}};
  req.secret_hash.fill(3);
  // One seed for each of four message types, so mutations start inside each one's fields.
  const std::vector<Bytes> seeds = {encode_pairing_message(req), encode_pairing_message(PairingAccepted{"ab"}),
                                    encode_pairing_message(PairingRejected{"secret mismatch"}),
                                    encode_pairing_message(PairingHello{"Ada"})};
  fuzz("pairing message", seeds, [](const Bytes& b) {
    auto r = decode_pairing_message(b);
    if (r) {
      EXPECT_EQ(decode_pairing_message(encode_pairing_message(*r)).value(), *r);
    }
  });
}

TEST(DecoderFuzz, RelayUrls) {
  auto as_bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // The seeds aim at special cases of URL parsing: a default port, credentials with a hexadecimal
  // host, a drive letter written with a bar, percent-encoded dot segments and a path without
  // slashes.
  const std::vector<Bytes> seeds = {as_bytes("https://relay.example:8443/a/b?q=1#f"), as_bytes("http://[::1]:80/"),
                                    as_bytes("http://u:p@0x7f.1/../x"), as_bytes("file:///C|/x/./y"),
                                    as_bytes("quic://h/%2e%2E/x"), as_bytes("mailto:a b?c")};
  fuzz("url", seeds, [](const Bytes& b) {
    // Built with an explicit length, so zero bytes in the input reach the parser instead of ending
    // the text.
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    auto r = url::parse_and_serialize(text);
    // What parses is a fixed point of parse-and-serialise.
    if (r) {
      // A failed second parse becomes "<failed>" and shows up as a mismatch together with the
      // input, where value() would throw.
      EXPECT_EQ(url::parse_and_serialize(*r).value_or("<failed>"), *r) << text;
    }
  });
}

}  // namespace
}  // namespace vael::core
