/*
 * Computes SHA-256 through OpenSSL's EVP interface. Data goes in through add() in pieces of any
 * size, finish() closes the digest and returns it, and a failing OpenSSL call becomes a
 * std::runtime_error.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace kavio {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>())
{
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256: cannot start a digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::add(const void* data, size_t len)
{
    // An empty piece is skipped, so a null pointer with length 0 never reaches OpenSSL.
    if (len && EVP_DigestUpdate(ctx_->md, data, len) != 1) throw std::runtime_error("SHA-256: digest failed");
}

Digest Sha256::finish()
{
    Digest d{};
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx_->md, d.data(), &n) != 1 || n != d.size())
        throw std::runtime_error("SHA-256: digest failed");
    return d;
}

Digest sha256(std::span<const uint8_t> bytes)
{
    Sha256 h;
    h.add(bytes);
    return h.finish();
}

std::string digest_text(const Digest& d, size_t bytes)
{
    std::string s;
    // Two hex digits and the terminating null.
    char b[3];
    for (size_t i = 0; i < bytes && i < d.size(); i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

}  // namespace kavio
