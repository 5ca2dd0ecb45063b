/*
 * Checks the digests against known SHA-256 results, then uses Sha256Hex as the yardstick for
 * streaming and for the two ways of framing parts. Hex output and random identifiers are checked
 * last.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

using namespace std::string_literals;

TEST(HashTest, KnownSha256Vectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in the 64-byte block for the padding byte and the 8-byte length,
  // so a second block is needed.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes fill exactly 15625 blocks, so the padding takes a block of its own.
  EXPECT_EQ(Sha256Hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HashTest, StreamingEqualsOneShotAndFinalStartsOver) {
  Sha256 h;
  h.Update("a");
  h.Update(""s);
  h.Update(std::vector<std::uint8_t>{'b', 'c'});
  EXPECT_EQ(h.HexFinal(), Sha256Hex("abc"));
  // The previous call started the digest over, so this one covers no data.
  EXPECT_EQ(h.HexFinal(), Sha256Hex(""));

  Sha256 moved = std::move(h);
  moved.Update("abc");
  const Sha256Digest d = moved.Final();
  EXPECT_EQ(HexEncode(d), Sha256Hex("abc"));
}

TEST(HashTest, TheTwoFramings) {
  // The s suffix keeps the NUL bytes; a plain literal would end at the first one.
  EXPECT_EQ(HashJoinedHex({"a", "b"}), Sha256Hex("a\0b"s));
  EXPECT_EQ(HashTerminatedHex({"a", "b"}), Sha256Hex("a\0b\0"s));
  EXPECT_NE(HashJoinedHex({"a", "b"}), HashTerminatedHex({"a", "b"}));
  // Joined: a single empty part is the empty input, like no parts at all;
  // terminated: it still contributes its NUL.
  EXPECT_EQ(HashJoinedHex({""}), Sha256Hex(""));
  EXPECT_EQ(HashJoinedHex(std::span<const std::string_view>{}), Sha256Hex(""));
  EXPECT_EQ(HashTerminatedHex({""}), Sha256Hex("\0"s));
  EXPECT_EQ(HashJoinedHex({"", ""}), Sha256Hex("\0"s));

  // A part with a NUL inside must be hashed at its full length.
  const std::vector<std::string> owned{"x\0y"s, "z"};
  EXPECT_EQ(HashJoinedHex(owned), Sha256Hex("x\0y\0z"s));
  EXPECT_EQ(HashTerminatedHex(owned), Sha256Hex("x\0y\0z\0"s));
}

TEST(HashTest, HexAndRandom) {
  EXPECT_EQ(HexEncode("\x00\xff\x10"s), "00ff10");
  EXPECT_EQ(HexEncode(std::vector<std::uint8_t>{0xab, 0x01}), "ab01");
  EXPECT_EQ(HexEncode(""), "");

  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(7).size(), 7u);
  const std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kest
