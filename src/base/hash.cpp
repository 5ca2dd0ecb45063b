/*
 * Computes SHA-256 over streamed data through an OpenSSL context, and turns bytes, digests and
 * random data into hex. The one-shot and multi-part functions each run a local Sha256 through
 * Update and HexFinal. A null context marks a moved-from object, which gets a new context at its
 * next Update or Final.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace kest {

namespace {

EVP_MD_CTX* newContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // Only an exhausted heap gets here: the work that wanted the digest fails,
    // as any other allocation would fail it.
    EVP_MD_CTX_free(ctx);
    // The context is freed just above, where null is accepted too, so nothing leaks when this
    // throws.
    throw std::bad_alloc();
  }
  return ctx;
}

EVP_MD_CTX* asCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

template <typename Part>
std::string hashParts(std::span<const Part> parts, bool terminateLast) {
  Sha256 h;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    h.Update(std::string_view(parts[i]));
    // Comparing i + 1 with the size, not i with size - 1, avoids unsigned wrap-around. The NUL is
    // given with its length, since a bare "\0" would convert to an empty view.
    if (terminateLast || i + 1 < parts.size()) h.Update(std::string_view("\0", 1));
  }
  return h.HexFinal();
}

}  // namespace

Sha256::Sha256() : ctx_(newContext()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(asCtx(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-move would free the context and lose the running digest.
  if (this != &other) {
    EVP_MD_CTX_free(asCtx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::Update(std::string_view data) {
  if (ctx_ == nullptr) ctx_ = newContext();  // reused after a move
  EVP_DigestUpdate(asCtx(ctx_), data.data(), data.size());
}

void Sha256::Update(std::span<const std::uint8_t> data) {
  Update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Sha256Digest Sha256::Final() {
  if (ctx_ == nullptr) ctx_ = newContext();
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(asCtx(ctx_), out.data(), &len);
  // Finalising uses up the context's state; starting it again lets the next Update begin a new
  // digest.
  EVP_DigestInit_ex(asCtx(ctx_), EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::HexFinal() { return HexEncode(Final()); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xff would be negative and index outside kHex; as
    // unsigned it splits into 15 and 15, giving "ff".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexFinal();
}

std::string HashJoinedHex(std::span<const std::string_view> parts) { return hashParts(parts, false); }
std::string HashJoinedHex(std::span<const std::string> parts) { return hashParts(parts, false); }
std::string HashTerminatedHex(std::span<const std::string_view> parts) { return hashParts(parts, true); }
std::string HashTerminatedHex(std::span<const std::string> parts) { return hashParts(parts, true); }

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (n == 0 || RAND_bytes(p, static_cast<int>(n)) == 1) return out;
  // OpenSSL's generator failed to seed; ask the kernel directly.
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from got until all n are filled.
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("kest: no secure random number generator available\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string RandomHex(std::size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

}  // namespace kest
