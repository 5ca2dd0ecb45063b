// SHA-256 digests, hex text and random identifiers (OpenSSL underneath).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A SHA-256 computed over data given in pieces. Without memory for its state it
// throws std::bad_alloc, as an allocation does.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(std::span<const std::uint8_t> data);
  // The digest of everything given so far; the object then starts over.
  Sha256Digest Final();
  std::string HexFinal();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// Lower-case hex, two digits per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const std::uint8_t> bytes);

std::string Sha256Hex(std::string_view data);

// The digest, in hex, of the parts joined by single NUL bytes: "a","b" hashes "a\0b".
std::string HashJoinedHex(std::span<const std::string_view> parts);
std::string HashJoinedHex(std::span<const std::string> parts);
inline std::string HashJoinedHex(std::initializer_list<std::string_view> parts) {
  return HashJoinedHex(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// The digest, in hex, of each part followed by a NUL byte: "a","b" hashes "a\0b\0".
std::string HashTerminatedHex(std::span<const std::string_view> parts);
std::string HashTerminatedHex(std::span<const std::string> parts);
inline std::string HashTerminatedHex(std::initializer_list<std::string_view> parts) {
  return HashTerminatedHex(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// n bytes from a cryptographically secure generator. The process aborts if no such
// generator works: a guessable identifier is worse than none.
std::string RandomBytes(std::size_t n);
// RandomBytes(nbytes) in hex (16 bytes give 32 digits).
std::string RandomHex(std::size_t nbytes);

}  // namespace kest
