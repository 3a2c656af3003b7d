#include "vesk/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vesk {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool equal_in_constant_time(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
  return equal_in_constant_time(a, b);
}

namespace crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "vesk-core: %s failed\n", what);
  std::abort();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};

template <std::size_t N>
ByteArray<N> digest(const EVP_MD* md, ByteView data) {
  ByteArray<N> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal("digest");
  }
  return out;
}

constexpr std::size_t kGcmUpdateMax = std::size_t{1} << 30;

const EVP_MD* ripemd_md() {
  // Fetched once; RIPEMD-160 lives in OpenSSL 3's default provider on this platform.
  static const std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "RIPEMD160", nullptr)};
  if (!md) fatal("RIPEMD-160 fetch");
  return md.get();
}

}  // namespace

Hash256 sha256(ByteView data) { return Hash256(digest<32>(EVP_sha256(), data)); }

Hash256 sha256d(ByteView data) {
  Hash256 first = sha256(data);
  return sha256(first);
}

Hash160 ripemd160(ByteView data) { return digest<20>(ripemd_md(), data); }

ByteArray<32> hmac_sha256(ByteView key, ByteView data) {
  ByteArray<32> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len) ||
      len != 32) {
    fatal("HMAC-SHA-256");
  }
  return out;
}

ByteArray<64> hmac_sha512(ByteView key, ByteView data) {
  ByteArray<64> out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len) ||
      len != 64) {
    fatal("HMAC-SHA-512");
  }
  return out;
}

SecureBytes pbkdf2_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                          std::size_t out_len) {
  SecureBytes out(out_len);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out_len), out.data()) != 1) {
    fatal("PBKDF2");
  }
  return out;
}

std::optional<SecureBytes> argon2id(ByteView password, ByteView salt, std::uint32_t time_cost,
                                    std::uint32_t memory_kib, std::uint32_t parallelism,
                                    std::size_t out_len) {
  SecureBytes out(out_len);
  int rc = argon2id_hash_raw(time_cost, memory_kib, parallelism, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext) {
  assert(key.size() == kGcmKeySize && nonce.size() == kGcmNonceSize);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) fatal("AES-GCM context");
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    fatal("AES-GCM init");
  }
  // OpenSSL takes int lengths: feed large inputs in pieces rather than let the length wrap.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const int piece = static_cast<int>(std::min(plaintext.size() - done, kGcmUpdateMax));
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done, piece) !=
        1) {
      fatal("AES-GCM encrypt");
    }
    done += static_cast<std::size_t>(piece);  // GCM is a stream mode: output matches input
  }
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    fatal("AES-GCM finish");
  }
  return out;
}

std::optional<SecureBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed) {
  assert(key.size() == kGcmKeySize && nonce.size() == kGcmNonceSize);
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  std::size_t ct_len = sealed.size() - kGcmTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) fatal("AES-GCM context");
  SecureBytes out(ct_len);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    fatal("AES-GCM init");
  }
  std::size_t done = 0;
  while (done < ct_len) {
    const int piece = static_cast<int>(std::min(ct_len - done, kGcmUpdateMax));
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, sealed.data() + done, piece) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(piece);  // GCM is a stream mode: output matches input
  }
  ByteArray<kGcmTagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1) {
    return std::nullopt;
  }
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &fin) != 1) return std::nullopt;
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("random source");
}

}  // namespace crypto
}  // namespace vesk
