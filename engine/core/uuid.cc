#include "engine/core/uuid.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace vevodaz {

namespace {

// Random bytes for identifiers, drawn from OpenSSL's generator a block at a time: one call per 64
// identifiers rather than one each (the generator's per-call locking costs more than the bytes).
// Per thread; a forked child draws a block of its own before it hands out any.
bool take_random(unsigned char* out, std::size_t n) {
  constexpr std::size_t kBlock = 1024;
  thread_local std::array<unsigned char, kBlock> block;
  thread_local std::size_t used = kBlock;
  thread_local pid_t owner = 0;
  const pid_t pid = ::getpid();
  if (owner != pid || used + n > kBlock) {
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) {
      used = kBlock;
      return false;
    }
    owner = pid;
    used = 0;
  }
  std::memcpy(out, block.data() + used, n);
  OPENSSL_cleanse(block.data() + used, n);  // handed out once, then gone from the block
  used += n;
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!take_random(b.data(), b.size())) {
    // OpenSSL's generator failing is not expected; fall back to the system device rather than fail.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace vevodaz
