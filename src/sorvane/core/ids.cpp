#include "sorvane/core/ids.h"

#include "sorvane/core/hex.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

namespace sorvane {
namespace {

void Random(unsigned char* buf, size_t n) {
  if (getentropy(buf, n) != 0) {
    std::fputs("Orlundy Sorvane: operating system random source failed\n", stderr);
    std::abort();
  }
}

using hex::Encode;

}  // namespace

std::string NewID() {
  unsigned char b[16];
  Random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = Encode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewSecret() {
  unsigned char b[32];
  Random(b, sizeof b);
  return Encode(b, sizeof b);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return Encode(d, len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc = static_cast<unsigned char>(acc | (a[i] ^ b[i]));
  return acc == 0;
}

}  // namespace sorvane
