// SHA-256 through OpenSSL's EVP interface (libcrypto), which picks the processor's SHA
// instructions where there are any.
#include <openssl/evp.h>

#include "net/sha256.h"

namespace net {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool good = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->good =
      state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

bool Sha256::Update(const void* data, std::size_t size) {
  state_->good = state_->good && EVP_DigestUpdate(state_->context, data, size) == 1;
  return state_->good;
}

std::optional<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!state_->good || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
      length != digest.size()) {
    state_->good = false;
    return std::nullopt;
  }
  state_->good = false;  // finished: a second Finish() gives nothing
  return digest;
}

}  // namespace net
