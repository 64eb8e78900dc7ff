/*
 * Pins how stored values look: key derivation, the sealed envelope, and the layer that writes
 * plain bytes until a CipherCell is given a cipher. Keys are filled with one repeated byte, so a
 * test can rebuild the same key or pick a different one. The activation test depends on its order:
 * it writes with an empty cell, sets a cipher, then reads the earlier plain value and a new sealed
 * one through that cell. Error messages are compared in full, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/cipher.hpp"
#include "platform/crypto/hex.hpp"

namespace vael::core {
namespace {

StorageKey key_of(std::uint8_t fill) {
  StorageKey k;
  k.bytes.fill(fill);
  return k;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StorageKeyTest, DerivationIsFixedAcrossBuilds) {
  // Both devices of a pairing must derive the same key; these pin the labels.
  std::array<std::uint8_t, 32> counting{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(crypto::to_hex(derive_storage_key(counting).bytes),
            "f6d779566492e764a8f9972952a3e1c4764025b69cbce274524bd955051c899d");
  EXPECT_EQ(crypto::to_hex(derive_storage_key(zeros).bytes),
            "ff14e5652ab15f361e4b0160294923080b90c3db6e20a9802392efaaab309e2f");
  EXPECT_EQ(derive_storage_key(zeros), derive_storage_key(zeros));
  EXPECT_FALSE(derive_storage_key(zeros) == derive_storage_key(counting));
}

TEST(StoreCipherTest, EnvelopeShapeAndFreshNonces) {
  StoreCipher cipher(key_of(7));
  auto empty = cipher.encrypt({});
  // Sealing adds 29 bytes, so this is the shortest envelope, and the 28-byte input further down is
  // one byte too short.
  ASSERT_EQ(empty.size(), 29u);
  EXPECT_EQ(empty[0], 0xE1);
  EXPECT_EQ(cipher.decrypt(empty).value(), Bytes{});

  auto text = bytes("the same plaintext");
  auto a = cipher.encrypt(text), b = cipher.encrypt(text);
  EXPECT_EQ(a.size(), text.size() + 29);
  // The same key and text must still give different bytes, since each call draws a fresh nonce.
  EXPECT_NE(a, b);
  EXPECT_EQ(cipher.decrypt(a).value(), text);
  EXPECT_EQ(cipher.decrypt(b).value(), text);
}

TEST(StoreCipherTest, DamageAndMisuseAreReported) {
  StoreCipher cipher(key_of(7));
  auto sealed = cipher.encrypt(bytes("abc"));
  const std::string bad = "storage decryption failed (wrong key or corrupted data)";
  // Starts at 1 because a flip in byte 0 destroys the marker and gives a different error. "abc"
  // seals to 3 + 29 = 32 bytes, so bytes 1 to 31 are tried with 8 flips each, 248 cases.
  for (std::size_t i = 1; i < sealed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto damaged = sealed;
      damaged[i] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = cipher.decrypt(damaged);
      ASSERT_FALSE(r.has_value()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(r.error().message(), bad);
    }
  }
  // A wrong key gives the same message as damage, so a caller cannot tell the two apart.
  EXPECT_EQ(StoreCipher(key_of(8)).decrypt(sealed).error().message(), bad);

  Bytes short_one(28, 0);
  short_one[0] = 0xE1;
  EXPECT_EQ(cipher.decrypt(short_one).error().message(), "encrypted store value too short: 28 bytes");
  // Five bytes are too short as well, yet the marker error comes back: the marker is checked
  // before the length.
  EXPECT_EQ(cipher.decrypt(bytes("plain")).error().message(), "not an encrypted store value (missing 0xE1 marker)");
  EXPECT_EQ(cipher.decrypt({}).error().message(), "not an encrypted store value (missing 0xE1 marker)");
}

TEST(StoreValueTest, EnvelopeWithoutKeyNamesTheWayOut) {
  CipherCell cell;
  Bytes short_one(28, 0);
  short_one[0] = 0xE1;
  // The missing key is reported ahead of the length: the same 28 bytes count as too short once the
  // cell has a cipher.
  auto r = store::decrypt_value(cell, short_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "encrypted store but no storage key available (neither the OS keyring nor storage.key holds it); "
            "these notes cannot be read on this device \xE2\x80\x94 re-pair from a device that still has them "
            "to recover");
  cell.set(StoreCipher(key_of(1)));
  EXPECT_EQ(store::decrypt_value(cell, short_one).error().message(), "encrypted store value too short: 28 bytes");
}

TEST(StoreValueTest, PlainValuesSurviveActivationWhateverTheirFirstByte) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  Bytes attachment{0xE1, 0x00, 0xFF};
  Bytes secret_key(32, 0xE1);
  Bytes escape_byte{0xE0};
  Bytes device_name = bytes("\xE1\xBA\xA4n");  // "Ấn"
  const std::vector<Case> cases = {
      {"empty", {}},          {"ordinary", bytes("hello")}, {"attachment", attachment},
      {"secret_key", secret_key}, {"escape byte alone", escape_byte}, {"name", device_name},
      {"escaped-looking", Bytes{0xE0, 0xE1, 0xE0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CipherCell cell;
    auto stored = store::encrypt_value(cell, c.plain);
    EXPECT_FALSE(is_envelope(stored));
    bool first_is_special = !c.plain.empty() && (c.plain[0] == 0xE0 || c.plain[0] == 0xE1);
    // A first byte of 0xE0 or 0xE1 costs one escape byte: the 32-byte secret_key is stored as 33,
    // while "hello" stays 5.
    EXPECT_EQ(stored.size(), c.plain.size() + (first_is_special ? 1 : 0));
    if (!first_is_special) {
      EXPECT_EQ(stored, c.plain);  // written byte for byte
    }
    EXPECT_EQ(store::decrypt_value(cell, stored).value(), c.plain);
    // The paths that hand their buffer over agree with the copying ones.
    EXPECT_EQ(store::encrypt_value(cell, Bytes(c.plain)), stored);
    EXPECT_EQ(store::decrypt_value(cell, Bytes(stored)).value(), c.plain);

    cell.set(StoreCipher(key_of(3)));
    EXPECT_EQ(store::decrypt_value(cell, stored).value(), c.plain);
    auto sealed = store::encrypt_value(cell, c.plain);
    EXPECT_TRUE(is_envelope(sealed));
    // Sealed values need no escape byte: secret_key takes 32 + 29 = 61 bytes, not 62.
    EXPECT_EQ(sealed.size(), c.plain.size() + 29);
    EXPECT_EQ(store::decrypt_value(cell, sealed).value(), c.plain);
    EXPECT_EQ(store::decrypt_value(cell, Bytes(sealed)).value(), c.plain);
    EXPECT_TRUE(is_envelope(store::encrypt_value(cell, Bytes(c.plain))));
  }
}

TEST(StoreValueTest, CellCopiesShareOneSlot) {
  CipherCell engine_side;
  CipherCell store_side = engine_side;
  EXPECT_FALSE(store_side.has_cipher());
  // The cipher is set after the copy was made, so store_side can see it only through a shared
  // slot.
  engine_side.set(StoreCipher(key_of(5)));
  auto sealed = store::encrypt_value(store_side, bytes("x"));
  EXPECT_TRUE(is_envelope(sealed));
  EXPECT_EQ(StoreCipher(key_of(5)).decrypt(sealed).value(), bytes("x"));
}

}  // namespace
}  // namespace vael::core
