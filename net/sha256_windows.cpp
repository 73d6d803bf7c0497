// SHA-256 through Windows' Cryptography API: Next Generation (bcrypt.dll).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include "net/sha256.h"

namespace net {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool good = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The hash object's memory is left to CNG (null buffer), which Windows 7 and later allow.
  state_->good = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(
                     &state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                 BCRYPT_SUCCESS(::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0,
                                                   nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) ::BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) ::BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Sha256::Update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const UCHAR*>(data);
  while (state_->good && size > 0) {
    // CNG takes a 32-bit count.
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    state_->good =
        BCRYPT_SUCCESS(::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    size -= piece;
  }
  return state_->good;
}

std::optional<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  const bool done = state_->good && BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(),
                                                                      digest.size(), 0));
  state_->good = false;
  if (!done) return std::nullopt;
  return digest;
}

}  // namespace net
