// SHA-256 through OpenSSL's own SHA-256 functions (libcrypto), which pick the processor's SHA
// instructions where there are any. Not through EVP, which OpenSSL 3 would rather have: EVP's
// first digest fetches the algorithm from a provider, some six million instructions (2 ms, and
// far more on a busy machine) that every single upgrade paid at its first chunk, only to end in
// these same functions (EVP_DigestUpdate calls SHA256_Update).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "net/sha256.h"

namespace net {

struct Sha256::State {
  SHA256_CTX context{};
  bool good = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->good = SHA256_Init(&state_->context) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::Update(const void* data, std::size_t size) {
  state_->good = state_->good && SHA256_Update(&state_->context, data, size) == 1;
  return state_->good;
}

std::optional<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  if (!state_->good || SHA256_Final(digest.data(), &state_->context) != 1) {
    state_->good = false;
    return std::nullopt;
  }
  state_->good = false;  // finished: a second Finish() gives nothing
  return digest;
}

}  // namespace net
