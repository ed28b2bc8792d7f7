#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"

namespace quippa {

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256Hex(std::initializer_list<std::string_view> pieces) {
  // A context per call: it runs on the store's pool, next to a sync to the disk.
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // These fail only when the library cannot allocate; a paste ID from a wrong digest would be
  // worse than stopping.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::string_view p : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), md, &len) == 1 && len == 32;
  if (!ok) std::abort();

  std::string out(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    out[2 * i] = kHexDigits[md[i] >> 4];
    out[2 * i + 1] = kHexDigits[md[i] & 15];
  }
  return out;
}

}  // namespace quippa
