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
#include <new>

#include "argon2_memory.hpp"
#include "argon2_sodium.hpp"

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

struct CipherFree {
  void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};

const EVP_MD* ripemd_md() {
  // Fetched once; RIPEMD-160 lives in OpenSSL 3's default provider on this platform.
  static const std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "RIPEMD160", nullptr)};
  if (!md) fatal("RIPEMD-160 fetch");
  return md.get();
}

// SHA-256 and AES-256-GCM are fetched once, and each thread keeps a context of its own that it
// sets up once: the legacy EVP_sha256() and EVP_aes_256_gcm() look their implementation up
// again on every use, and a context made per call takes references on shared objects, so
// threads hashing and opening at once (a memory log checked on every core) queue behind each
// other instead of running side by side.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  if (!md) fatal("SHA-256 fetch");
  return md.get();
}

const EVP_CIPHER* gcm_cipher() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher{
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  if (!cipher) fatal("AES-GCM fetch");
  return cipher.get();
}

class ThreadSha256 {
 public:
  ThreadSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) fatal("SHA-256 init");
  }

  Hash256 digest(ByteView data) {
    Hash256 out;
    unsigned int len = 0;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      fatal("SHA-256");
    }
    // Started over at once: what the finished state holds is the digest just handed out, which
    // may be a key.
    if (EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) fatal("SHA-256 init");
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

}  // namespace

// Ctx is never defined: its pointer is OpenSSL's context, kept out of the header.
void Sha256Stream::CtxFree::operator()(Ctx* ctx) const noexcept {
  EVP_MD_CTX_free(reinterpret_cast<EVP_MD_CTX*>(ctx));
}

Sha256Stream::Sha256Stream() : ctx_(reinterpret_cast<Ctx*>(EVP_MD_CTX_new())) {
  if (!ctx_ || EVP_DigestInit_ex2(reinterpret_cast<EVP_MD_CTX*>(ctx_.get()), sha256_md(), nullptr) != 1) {
    fatal("SHA-256 init");
  }
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(reinterpret_cast<EVP_MD_CTX*>(ctx_.get()), data.data(), data.size()) != 1) fatal("SHA-256");
}

Hash256 Sha256Stream::finish() {
  auto* ctx = reinterpret_cast<EVP_MD_CTX*>(ctx_.get());
  Hash256 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fatal("SHA-256");
  if (EVP_DigestInit_ex2(ctx, nullptr, nullptr) != 1) fatal("SHA-256 init");
  return out;
}

namespace {

class ThreadGcm {
 public:
  explicit ThreadGcm(int encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ ||
        EVP_CipherInit_ex2(ctx_.get(), gcm_cipher(), nullptr, nullptr, encrypt, nullptr) != 1) {
      fatal("AES-GCM init");
    }
  }
  EVP_CIPHER_CTX* get() const noexcept { return ctx_.get(); }
  int encrypt() const noexcept { return encrypt_; }

 private:
  int encrypt_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

ThreadGcm& thread_gcm(bool encrypt) {
  thread_local ThreadGcm sealing(1);
  thread_local ThreadGcm opening(0);
  return encrypt ? sealing : opening;
}

// A thread's context keyed for one message. When it goes, the context is keyed with zeros, so
// no key schedule stays behind in it.
class KeyedGcm {
 public:
  KeyedGcm(bool encrypt, ByteView key, ByteView nonce) : gcm_(thread_gcm(encrypt)) {
    assert(key.size() == kGcmKeySize && nonce.size() == kGcmNonceSize);
    if (EVP_CipherInit_ex2(gcm_.get(), nullptr, key.data(), nonce.data(), gcm_.encrypt(),
                           nullptr) != 1) {
      fatal("AES-GCM init");
    }
  }
  ~KeyedGcm() {
    static constexpr ByteArray<kGcmKeySize> kZero{};
    if (EVP_CipherInit_ex2(gcm_.get(), nullptr, kZero.data(), nullptr, gcm_.encrypt(), nullptr) !=
        1) {
      fatal("AES-GCM reset");
    }
  }
  KeyedGcm(const KeyedGcm&) = delete;
  KeyedGcm& operator=(const KeyedGcm&) = delete;
  EVP_CIPHER_CTX* get() const noexcept { return gcm_.get(); }

 private:
  ThreadGcm& gcm_;
};

}  // namespace

Hash256 sha256(ByteView data) {
  thread_local ThreadSha256 hasher;
  return hasher.digest(data);
}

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
  if (argon2_sodium::fits(password.size(), salt.size(), time_cost, memory_kib, parallelism, out_len))
    return argon2_sodium::hash(password, salt, time_cost, memory_kib, parallelism, out_len);
  // What argon2id_hash_raw checks before it narrows the lengths.
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH ||
      out_len > ARGON2_MAX_OUTLEN) {
    return std::nullopt;
  }
  SecureBytes out(out_len);
  // argon2id_hash_raw's own context, but with memory that is faulted in before the passes.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(password.data());  // read only: no clear flag is set
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.allocate_cbk = argon2_memory::allocate;
  ctx.free_cbk = argon2_memory::release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ctx.version = ARGON2_VERSION_13;
  const int done = argon2_ctx(&ctx, Argon2_id);
  // The machine was short of memory: no fault of the costs, and none for the caller to take as one.
  if (done == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (done != ARGON2_OK) return std::nullopt;
  return out;
}

Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext) {
  KeyedGcm ctx(true, key, nonce);
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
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
  KeyedGcm ctx(false, key, nonce);
  SecureBytes out(ct_len);
  int len = 0;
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

bool aes256gcm_starts_with(ByteView key, ByteView nonce, ByteView ciphertext, ByteView expected) {
  assert(key.size() == kGcmKeySize && nonce.size() == kGcmNonceSize);
  if (expected.empty()) return true;
  if (ciphertext.size() < expected.size() || expected.size() > kGcmUpdateMax) return false;
  // GCM's keystream is its counter mode: the start decrypts alone, and no tag is asked for.
  KeyedGcm ctx(false, key, nonce);
  SecureBytes start(expected.size());
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), start.data(), &len, ciphertext.data(), static_cast<int>(expected.size())) != 1) {
    return false;
  }
  return CRYPTO_memcmp(start.data(), expected.data(), expected.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("random source");
}

}  // namespace crypto
}  // namespace vesk
