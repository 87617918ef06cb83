// SHA-256 digests (OpenSSL's libcrypto), to tell images and media apart.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kavio {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const void* data, size_t len);
    void add(std::span<const uint8_t> bytes) { add(bytes.data(), bytes.size()); }
    Digest finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

Digest sha256(std::span<const uint8_t> bytes);
// The first `bytes` bytes in hex, for messages.
std::string digest_text(const Digest& d, size_t bytes = 8);

}  // namespace kavio
