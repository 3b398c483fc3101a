// Owning pointers for the OpenSSL objects the tests use as their oracle, and
// the numbers of a key OpenSSL made.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace test_support {

struct pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

struct pctx_free {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;

// One of a key's numbers (an OSSL_PKEY_PARAM_ name), big-endian, as OpenSSL
// writes it (no leading zero byte); empty when the key has no such number.
inline std::vector<uint8_t> key_number(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

} // namespace test_support
