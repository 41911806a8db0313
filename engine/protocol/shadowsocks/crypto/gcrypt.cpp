// The AEADs through libgcrypt. AES-GCM-SIV (RFC 8452): the one Debian crypto library that has it
// (OpenSSL gains it only in 3.2). AES-GCM where libgcrypt's vector AES path (VAES with VPCLMULQDQ)
// runs: there it seals and opens bulk data about a fifth faster than OpenSSL 3.0, and a message
// costs no parameter look-ups (OpenSSL's EVP interface turns every nonce and tag into named
// parameters it searches for); elsewhere OpenSSL's stitched AES-NI code is the faster one, and
// aead_evp.cpp keeps it. The key is set once per object; each message only sets its nonce (from
// which GCM-SIV derives its own keys).
#include <gcrypt.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/pool/alloc.h"
#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {

bool GcryptReady() {
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version("1.10.0") == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

namespace {

// Whether libgcrypt found (and was built with) the vector AES instructions: its configuration
// report lists the hardware features it uses.
bool vectorAes() {
  static const bool yes = [] {
    if (!GcryptReady()) return false;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (f == nullptr) return false;
    gcry_control(GCRYCTL_PRINT_CONFIG, f);
    std::fclose(f);
    std::string config(text != nullptr ? text : "", len);
    std::free(text);
    return config.find(":intel-vaes-vpclmul:") != std::string::npos;
  }();
  return yes;
}

// Opened handles kept for the next key on this thread, a few of each cipher and mode: a datagram
// of the Shadowsocks ciphers has a key of its own, and opening a handle for it (an allocation,
// its clearing and, on close, its wiping) cost more than setting the key, which replaces the last
// one and resets the handle.
class idleHandles {
 public:
  static constexpr size_t kMax = 4;
  ~idleHandles() {
    for (auto& e : idle_) gcry_cipher_close(e.h);
    gone = true;
  }
  // Set once this thread's handles are gone (an object freed later in the thread's exit closes
  // its handle).
  static thread_local bool gone;
  gcry_cipher_hd_t Take(int algo, int mode) {
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].algo != algo || idle_[i].mode != mode) continue;
      gcry_cipher_hd_t h = idle_[i].h;
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return h;
    }
    return nullptr;
  }
  void Put(gcry_cipher_hd_t h, int algo, int mode) {
    if (idle_.size() >= kMax) {
      gcry_cipher_close(h);
      return;
    }
    idle_.push_back({h, algo, mode});
  }

 private:
  struct entry {
    gcry_cipher_hd_t h;
    int algo, mode;
  };
  std::vector<entry> idle_;
};

thread_local bool idleHandles::gone = false;

// This thread's kept handles; only while idleHandles::gone is false.
idleHandles& handlesHere() {
  thread_local idleHandles handles;
  return handles;
}

gcry_cipher_hd_t takeIdle(int algo, int mode) { return idleHandles::gone ? nullptr : handlesHere().Take(algo, mode); }

void putIdle(gcry_cipher_hd_t h, int algo, int mode) {
  if (idleHandles::gone) {
    gcry_cipher_close(h);
    return;
  }
  handlesHere().Put(h, algo, mode);
}

// One handle of either mode. GCM-SIV needs an opened message's tag before the message (it is the
// counter's start) and checks it at the end; GCM checks it after.
class GcryptAead final : public Aead {
 public:
  GcryptAead(gcry_cipher_hd_t h, int algo, int mode)
      : h_(h), algo_(algo), mode_(mode), tagFirst_(mode == GCRY_CIPHER_MODE_GCM_SIV) {}
  ~GcryptAead() override { putIdle(h_, algo_, mode_); }
  // One is made for every datagram (each has a key of its own): from the pool's lists, not from
  // the heap's, which hands a small block out slowly on a thread whose frees happen elsewhere.
  static void* operator new(size_t) { return pool::Allocator<GcryptAead>().allocate(1); }
  static void operator delete(void* p) { pool::Allocator<GcryptAead>().deallocate(static_cast<GcryptAead*>(p), 1); }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<unsigned char*>(data);
    gcry_cipher_reset(h_);
    gcry_cipher_setiv(h_, nonce, 12);
    gcry_cipher_final(h_);
    // Cannot fail for a set key and nonce and a buffer of the message's own size.
    gcry_cipher_encrypt(h_, p, n, nullptr, 0);
    gcry_cipher_gettag(h_, p + n, kTagSize);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<unsigned char*>(data);
    size_t m = n - kTagSize;
    gcry_cipher_reset(h_);
    if (gcry_cipher_setiv(h_, nonce, 12) != 0) return false;
    if (tagFirst_ && gcry_cipher_set_decryption_tag(h_, p + m, kTagSize) != 0) return false;
    gcry_cipher_final(h_);
    if (gcry_cipher_decrypt(h_, p, m, nullptr, 0) != 0) return false;
    return tagFirst_ || gcry_cipher_checktag(h_, p + m, kTagSize) == 0;
  }

 private:
  gcry_cipher_hd_t h_;
  int algo_, mode_;
  bool tagFirst_;
};

// A handle of `mode` keyed with `key` (one kept by this thread, else a new one), or null.
gcry_cipher_hd_t keyed(int algo, int mode, std::span<const std::byte> key) {
  gcry_cipher_hd_t h = takeIdle(algo, mode);
  if (h == nullptr && gcry_cipher_open(&h, algo, mode, 0) != 0) return nullptr;
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    gcry_cipher_close(h);
    return nullptr;
  }
  return h;
}

}  // namespace

AeadPtr NewVectorAesGcm(std::span<const std::byte> key) {
  int algo = key.size() == 16   ? GCRY_CIPHER_AES128
             : key.size() == 24 ? GCRY_CIPHER_AES192
             : key.size() == 32 ? GCRY_CIPHER_AES256
                                : 0;
  if (algo == 0 || !vectorAes()) return nullptr;
  gcry_cipher_hd_t h = keyed(algo, GCRY_CIPHER_MODE_GCM, key);
  return h != nullptr ? AeadPtr(new GcryptAead(h, algo, GCRY_CIPHER_MODE_GCM)) : nullptr;
}

Result<AeadPtr> NewAesGcmSiv(std::span<const std::byte> key) {
  int algo = key.size() == 16 ? GCRY_CIPHER_AES128 : key.size() == 32 ? GCRY_CIPHER_AES256 : 0;
  if (algo == 0) return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
  if (!GcryptReady()) return Fail(Error::New("libgcrypt 1.10 or later is needed for AES-GCM-SIV"));
  gcry_cipher_hd_t h = takeIdle(algo, GCRY_CIPHER_MODE_GCM_SIV);
  if (h == nullptr && gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
    return Fail(Error::New("libgcrypt has no AES-GCM-SIV"));
  }
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    gcry_cipher_close(h);
    return Fail(Error::New("AES-GCM-SIV key rejected"));
  }
  return AeadPtr(new GcryptAead(h, algo, GCRY_CIPHER_MODE_GCM_SIV));
}

}  // namespace vantorel::shadowsocks::crypto
