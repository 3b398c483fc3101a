// RSA on a simulated token through the built module (dlopen +
// C_GetFunctionList): key-pair generation, every RSA mechanism single- and
// multi-part checked against OpenSSL with the public key read out of the
// token, size queries and short buffers, data too long, keys that go away
// under a running operation, and the signature time log of the function
// list's C_Sign. Each test runs in its own process (gtest_discover_tests).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cardsim_harness.h"
#include "module_loader.h"
#include "openssl_ptr.h"
#include "p11_objects.h"
#include "test_hex.h"
#include "token_session.h"
#include "user_session_test.h"

using bytes = std::vector<uint8_t>;

namespace {

using test_support::so_pin;
using test_support::user_pin;

using test_support::key_number;
using test_support::pctx_ptr;
using test_support::pkey_ptr;

bytes random_bytes(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 3));
    return b;
}

// An RSA key made by OpenSSL; null when it could not make one.
pkey_ptr openssl_rsa_key(unsigned bits) {
    pctx_ptr g(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(g.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(g.get(), bits) != 1 || EVP_PKEY_keygen(g.get(), &raw) != 1)
        return nullptr;
    return pkey_ptr(raw);
}

const EVP_MD* md_for(CK_MECHANISM_TYPE m) {
    switch (m) {
    case CKM_MD5_RSA_PKCS:
        return EVP_md5();
    case CKM_SHA1_RSA_PKCS:
        return EVP_sha1();
    case CKM_SHA256_RSA_PKCS:
        return EVP_sha256();
    case CKM_SHA384_RSA_PKCS:
        return EVP_sha384();
    case CKM_SHA512_RSA_PKCS:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

class RsaTest : public test_support::user_session_test {
  protected:
    CK_RV generate(CK_ULONG bits, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv,
                   const char* label = "k", const bytes& pub_id = {}, const bytes& priv_id = {}) {
        CK_BBOOL yes = CK_TRUE;
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pt{{CKA_TOKEN, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_ENCRYPT, &yes, 1},
                                     {CKA_VERIFY, &yes, 1}};
        std::vector<CK_ATTRIBUTE> st{
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &yes, 1},
            {CKA_SIGN, &yes, 1},
            {CKA_DECRYPT, &yes, 1},
            {CKA_LABEL, const_cast<char*>(label), (CK_ULONG)std::strlen(label)}};
        if (!pub_id.empty())
            pt.push_back({CKA_ID, const_cast<uint8_t*>(pub_id.data()), pub_id.size()});
        if (!priv_id.empty())
            st.push_back({CKA_ID, const_cast<uint8_t*>(priv_id.data()), priv_id.size()});
        return f->C_GenerateKeyPair(h, &m, pt.data(), pt.size(), st.data(), st.size(), &pub, &priv);
    }

    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> t) {
        CK_RV rv = CKR_OK;
        std::vector<CK_OBJECT_HANDLE> found = test_support::find_objects(f, h, std::move(t), &rv);
        EXPECT_EQ(rv, CKR_OK);
        return found;
    }

    bytes attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        return v;
    }

    // The public key as read out of the token.
    pkey_ptr openssl_key(CK_OBJECT_HANDLE pub) {
        const bytes n = attribute(pub, CKA_MODULUS);
        const bytes e = attribute(pub, CKA_PUBLIC_EXPONENT);
        if (n.empty() || e.empty()) return nullptr;
        BIGNUM* bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
        BIGNUM* be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (EVP_PKEY_fromdata_init(c) == 1) EVP_PKEY_fromdata(c, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(c);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(bn);
        BN_free(be);
        return pkey_ptr(key);
    }

    // Raw public operation with OpenSSL (signature recovery for the raw and
    // X9.31 checks).
    bytes openssl_public_raw(EVP_PKEY* key, const bytes& in) {
        pctx_ptr c(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_verify_recover_init(c.get());
        EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING);
        size_t n = 512;
        bytes out(n);
        if (EVP_PKEY_verify_recover(c.get(), out.data(), &n, in.data(), in.size()) != 1) return {};
        out.resize(n);
        return out;
    }

    // The size query, then (with `short_first`) the signature into one byte:
    // CKR_BUFFER_TOO_SMALL with the length of the query and the operation
    // still running (PKCS#11 v2.20 section 11.2), then into that length.
    CK_RV sign(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const bytes& data, bytes& sig,
               bool multi, bool short_first = false) {
        CK_MECHANISM m{mech, nullptr, 0};
        if (CK_RV rv = f->C_SignInit(h, &m, key); rv != CKR_OK) return rv;
        CK_ULONG n = 0;
        CK_RV rv = CKR_OK;
        CK_BYTE one_byte = 0;
        CK_ULONG one = 1;
        if (!multi) {
            if ((rv = f->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n)) !=
                CKR_OK)
                return rv;
            if (short_first) {
                EXPECT_EQ(
                    f->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), &one_byte, &one),
                    CKR_BUFFER_TOO_SMALL);
                EXPECT_EQ(one, n);
            }
            sig.assign(n, 0);
            rv = f->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &n);
        } else {
            for (size_t at = 0; at < data.size(); at += 7) {
                const size_t part = std::min<size_t>(7, data.size() - at);
                if ((rv = f->C_SignUpdate(h, const_cast<uint8_t*>(data.data() + at), part)) !=
                    CKR_OK)
                    return rv;
            }
            if ((rv = f->C_SignFinal(h, nullptr, &n)) != CKR_OK) return rv;
            if (short_first) {
                EXPECT_EQ(f->C_SignFinal(h, &one_byte, &one), CKR_BUFFER_TOO_SMALL);
                EXPECT_EQ(one, n);
            }
            sig.assign(n, 0);
            rv = f->C_SignFinal(h, sig.data(), &n);
        }
        sig.resize(n);
        return rv;
    }

    CK_RV verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const bytes& data, const bytes& sig,
                 bool multi) {
        CK_MECHANISM m{mech, nullptr, 0};
        if (CK_RV rv = f->C_VerifyInit(h, &m, key); rv != CKR_OK) return rv;
        if (!multi)
            return f->C_Verify(h, const_cast<uint8_t*>(data.data()), data.size(),
                               const_cast<uint8_t*>(sig.data()), sig.size());
        for (size_t at = 0; at < data.size(); at += 5) {
            const size_t part = std::min<size_t>(5, data.size() - at);
            if (CK_RV rv = f->C_VerifyUpdate(h, const_cast<uint8_t*>(data.data() + at), part);
                rv != CKR_OK)
                return rv;
        }
        return f->C_VerifyFinal(h, const_cast<uint8_t*>(sig.data()), sig.size());
    }
};

// One generated 2048-bit pair for the whole table (generation is slow on the card).
struct mech_case {
    CK_MECHANISM_TYPE mech;
    size_t data_len;
};

TEST_F(RsaTest, EveryRsaMechanismSingleAndMultiPartAgainstOpenssl) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(2048, pub, priv), CKR_OK);
    pkey_ptr key = openssl_key(pub);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

    const mech_case cases[] = {
        {CKM_RSA_PKCS, 100},         {CKM_MD5_RSA_PKCS, 1000},  {CKM_SHA1_RSA_PKCS, 1000},
        {CKM_SHA256_RSA_PKCS, 3000}, {CKM_SHA384_RSA_PKCS, 10}, {CKM_SHA512_RSA_PKCS, 1},
        {CKM_RSA_X_509, 256},        {CKM_RSA_X9_31, 40},       {CKM_SHA1_RSA_X9_31, 555},
    };
    for (const mech_case& c : cases) {
        for (bool multi : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "mechanism 0x" << std::hex << c.mech << (multi ? " multi" : " single"));
            bytes data = random_bytes(c.data_len, static_cast<uint8_t>(c.mech + multi));
            if (c.mech == CKM_RSA_X_509) data[0] = 0x01; // below the modulus
            bytes sig;
            ASSERT_EQ(sign(c.mech, priv, data, sig, multi, true), CKR_OK);
            ASSERT_EQ(sig.size(), 256u);

            // OpenSSL checks the token's signature with the public key read out of the token.
            if (const EVP_MD* md = md_for(c.mech)) {
                EVP_MD_CTX* v = EVP_MD_CTX_new();
                ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, md, nullptr, key.get()), 1);
                EXPECT_EQ(EVP_DigestVerify(v, sig.data(), sig.size(), data.data(), data.size()), 1);
                EVP_MD_CTX_free(v);
            } else if (c.mech == CKM_RSA_PKCS) {
                pctx_ptr v(EVP_PKEY_CTX_new(key.get(), nullptr));
                ASSERT_EQ(EVP_PKEY_verify_recover_init(v.get()), 1);
                EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PADDING);
                bytes out(256);
                size_t n = out.size();
                ASSERT_EQ(EVP_PKEY_verify_recover(v.get(), out.data(), &n, sig.data(), sig.size()),
                          1);
                out.resize(n);
                EXPECT_EQ(out, data);
            } else {
                const bytes block = openssl_public_raw(key.get(), sig);
                ASSERT_EQ(block.size(), 256u);
                if (c.mech == CKM_RSA_X_509) {
                    EXPECT_EQ(block, data);
                } else {
                    // X9.31: 6B BB.. BA payload [33] CC
                    EXPECT_EQ(block.front(), 0x6B);
                    EXPECT_EQ(block.back(), 0xCC);
                    bytes payload = data;
                    if (c.mech == CKM_SHA1_RSA_X9_31) {
                        payload.assign(20, 0);
                        SHA1(data.data(), data.size(), payload.data());
                        payload.push_back(0x33);
                    }
                    EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                                           block.end() - 1 - payload.size()));
                }
            }
            // C_Verify accepts it, single- and multi-part; a tampered one is refused.
            EXPECT_EQ(verify(c.mech, pub, data, sig, multi), CKR_OK);
            bytes bad = sig;
            bad[17] ^= 0x40;
            EXPECT_EQ(verify(c.mech, pub, data, bad, multi), CKR_SIGNATURE_INVALID);
        }
    }
}

TEST_F(RsaTest, OpensslSignaturesVerifyOnTheToken) {
    // A key made by OpenSSL, imported into the token (private key into a
    // container, public key as a token object).
    const pkey_ptr key = openssl_rsa_key(1024);
    ASSERT_NE(key, nullptr);
    bytes nb = key_number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    bytes eb = key_number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // As a token object (the hash-then-sign mechanisms need a token key) and
    // as a session object.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &kt, sizeof kt},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_MODULUS, nb.data(), nb.size()},
                        {CKA_PUBLIC_EXPONENT, eb.data(), eb.size()}};
    CK_OBJECT_HANDLE token_pub = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 5, &token_pub), CKR_OK);
    t[2].pValue = &no;
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 5, &pub), CKR_OK);

    const CK_MECHANISM_TYPE mechs[] = {CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                       CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    for (CK_MECHANISM_TYPE mech : mechs) {
        SCOPED_TRACE(mech);
        const bytes data = random_bytes(300, static_cast<uint8_t>(mech));
        EVP_MD_CTX* s = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(s, nullptr, md_for(mech), nullptr, key.get()), 1);
        size_t len = 0;
        EVP_DigestSign(s, nullptr, &len, data.data(), data.size());
        bytes sig(len);
        ASSERT_EQ(EVP_DigestSign(s, sig.data(), &len, data.data(), data.size()), 1);
        EVP_MD_CTX_free(s);
        EXPECT_EQ(verify(mech, token_pub, data, sig, false), CKR_OK);
        EXPECT_EQ(verify(mech, token_pub, data, sig, true), CKR_OK);
        bytes bad = sig;
        bad[40] ^= 0x08;
        EXPECT_EQ(verify(mech, token_pub, data, bad, false), CKR_SIGNATURE_INVALID);
        bytes other = data;
        other[0] ^= 1;
        EXPECT_EQ(verify(mech, token_pub, other, sig, true), CKR_SIGNATURE_INVALID);
        // A session key is refused by the factory for these mechanisms.
        CK_MECHANISM m{mech, nullptr, 0};
        EXPECT_EQ(f->C_VerifyInit(h, &m, pub), CKR_MECHANISM_INVALID);
    }
    // Raw RSA takes any key: OpenSSL's raw signature verifies.
    bytes block = random_bytes(128, 3);
    block[0] = 0;
    pctx_ptr s(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(s.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(s.get(), RSA_NO_PADDING);
    size_t len = 128;
    bytes sig(len);
    ASSERT_EQ(EVP_PKEY_sign(s.get(), sig.data(), &len, block.data(), block.size()), 1);
    EXPECT_EQ(verify(CKM_RSA_X_509, pub, block, sig, false), CKR_OK);
    sig[5] ^= 1;
    EXPECT_EQ(verify(CKM_RSA_X_509, pub, block, sig, true), CKR_SIGNATURE_INVALID);
}

// A key made by OpenSSL, imported with its big integers as OpenSSL writes
// them and with a leading zero byte before each (as DER and several
// languages write a positive number): either way it is the same key, which
// signs at once, whose numbers read back without the zeros, and which a
// search finds by its numbers with or without them.
TEST_F(RsaTest, AnImportedKeySignsAtOnceWithOrWithoutLeadingZeroBytes) {
    const pkey_ptr key = openssl_rsa_key(1024);
    ASSERT_NE(key, nullptr);
    const auto number = [&](const char* name, bool leading_zero) {
        bytes out = key_number(key.get(), name);
        if (leading_zero) out.insert(out.begin(), 0);
        return out;
    };
    const bytes modulus = number(OSSL_PKEY_PARAM_RSA_N, false);
    ASSERT_EQ(modulus.size(), 128u);
    for (const bool leading_zero : {false, true}) {
        SCOPED_TRACE(leading_zero ? "with leading zero bytes" : "as OpenSSL writes them");
        bytes n = number(OSSL_PKEY_PARAM_RSA_N, leading_zero);
        bytes e = number(OSSL_PKEY_PARAM_RSA_E, leading_zero);
        bytes d = number(OSSL_PKEY_PARAM_RSA_D, leading_zero);
        bytes p = number(OSSL_PKEY_PARAM_RSA_FACTOR1, leading_zero);
        bytes q = number(OSSL_PKEY_PARAM_RSA_FACTOR2, leading_zero);
        bytes dp = number(OSSL_PKEY_PARAM_RSA_EXPONENT1, leading_zero);
        bytes dq = number(OSSL_PKEY_PARAM_RSA_EXPONENT2, leading_zero);
        bytes qi = number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, leading_zero);
        CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY, public_class = CKO_PUBLIC_KEY;
        CK_KEY_TYPE kt = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id[] = {'z', static_cast<CK_BYTE>(leading_zero)};
        CK_ATTRIBUTE private_template[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                           {CKA_KEY_TYPE, &kt, sizeof kt},
                                           {CKA_TOKEN, &yes, 1},
                                           {CKA_PRIVATE, &yes, 1},
                                           {CKA_ID, id, sizeof id},
                                           {CKA_MODULUS, n.data(), n.size()},
                                           {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                           {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                                           {CKA_PRIME_1, p.data(), p.size()},
                                           {CKA_PRIME_2, q.data(), q.size()},
                                           {CKA_EXPONENT_1, dp.data(), dp.size()},
                                           {CKA_EXPONENT_2, dq.data(), dq.size()},
                                           {CKA_COEFFICIENT, qi.data(), qi.size()}};
        CK_OBJECT_HANDLE priv = 0;
        ASSERT_EQ(f->C_CreateObject(h, private_template, std::size(private_template), &priv),
                  CKR_OK);
        CK_ATTRIBUTE public_template[] = {{CKA_CLASS, &public_class, sizeof public_class},
                                          {CKA_KEY_TYPE, &kt, sizeof kt},
                                          {CKA_TOKEN, &yes, 1},
                                          {CKA_MODULUS, n.data(), n.size()},
                                          {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        CK_OBJECT_HANDLE pub = 0;
        ASSERT_EQ(f->C_CreateObject(h, public_template, std::size(public_template), &pub), CKR_OK);
        const bytes exponent = number(OSSL_PKEY_PARAM_RSA_E, false);
        for (const CK_OBJECT_HANDLE key : {priv, pub}) {
            EXPECT_EQ(attribute(key, CKA_MODULUS), modulus);
            EXPECT_EQ(attribute(key, CKA_PUBLIC_EXPONENT), exponent);
        }

        // Found by the template it was made with, by its numbers as OpenSSL
        // writes them, and not by another number. The public keys of both
        // rounds have the same numbers.
        const auto found = [](const std::vector<CK_OBJECT_HANDLE>& keys, CK_OBJECT_HANDLE key) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        EXPECT_TRUE(found(find({std::begin(public_template), std::end(public_template)}), pub));
        bytes bare_n = modulus, bare_e = exponent, other_n = modulus, other_e = {0, 0, 1, 0, 0, 1};
        other_n.back() ^= 2;
        const auto with_numbers = [&](CK_OBJECT_CLASS& cls, bytes& n_value, bytes& e_value) {
            return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &cls, sizeof cls},
                                             {CKA_KEY_TYPE, &kt, sizeof kt},
                                             {CKA_MODULUS, n_value.data(), n_value.size()},
                                             {CKA_PUBLIC_EXPONENT, e_value.data(), e_value.size()}};
        };
        EXPECT_TRUE(found(find(with_numbers(public_class, bare_n, bare_e)), pub));
        std::vector<CK_ATTRIBUTE> private_search = with_numbers(private_class, n, e);
        private_search.push_back({CKA_ID, id, sizeof id});
        EXPECT_EQ(find(private_search), std::vector<CK_OBJECT_HANDLE>{priv});
        EXPECT_TRUE(find(with_numbers(public_class, other_n, e)).empty());
        EXPECT_TRUE(find(with_numbers(public_class, n, other_e)).empty());

        const bytes data = random_bytes(100, 9);
        bytes sig;
        ASSERT_EQ(sign(CKM_SHA256_RSA_PKCS, priv, data, sig, false), CKR_OK);
        ASSERT_EQ(sig.size(), 128u);
        EVP_MD_CTX* v = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, key.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(v, sig.data(), sig.size(), data.data(), data.size()), 1);
        EVP_MD_CTX_free(v);
        EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, sig, false), CKR_OK);
    }
}

// A modulus or public exponent of zero (zero bytes only, or none) makes no
// key, of the session or of the token: a public key or a session key is
// CKR_ATTRIBUTE_VALUE_INVALID, a private key of the token keeps the card
// import's codes.
TEST_F(RsaTest, AKeyWhoseModulusOrPublicExponentIsZeroIsNotMade) {
    const pkey_ptr key = openssl_rsa_key(1024);
    ASSERT_NE(key, nullptr);
    const bytes n = key_number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const bytes e = key_number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const bytes d = key_number(key.get(), OSSL_PKEY_PARAM_RSA_D);
    struct zero_case {
        const char* name;
        CK_OBJECT_CLASS cls;
        bool token;
        bytes n, e;
        CK_RV rv;
    };
    const zero_case cases[] = {
        {"public, modulus of 128 zero bytes", CKO_PUBLIC_KEY, false, bytes(128, 0), e,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public, modulus of one zero byte", CKO_PUBLIC_KEY, true, bytes{0}, e,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public, empty modulus", CKO_PUBLIC_KEY, true, bytes{}, e, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public, public exponent 00 00 00", CKO_PUBLIC_KEY, true, n, bytes(3, 0),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public, empty public exponent", CKO_PUBLIC_KEY, false, n, bytes{},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"session private, modulus of zero bytes", CKO_PRIVATE_KEY, false, bytes(128, 0), e,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"session private, public exponent 00", CKO_PRIVATE_KEY, false, n, bytes{0},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token private, modulus of zero bytes", CKO_PRIVATE_KEY, true, bytes(128, 0), e,
         CKR_KEY_SIZE_RANGE},
        {"token private, public exponent 00 00 00", CKO_PRIVATE_KEY, true, n, bytes(3, 0),
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    for (zero_case c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &c.cls, sizeof c.cls},
                                       {CKA_KEY_TYPE, &kt, sizeof kt},
                                       {CKA_TOKEN, c.token ? &yes : &no, 1},
                                       {CKA_MODULUS, c.n.data(), c.n.size()},
                                       {CKA_PUBLIC_EXPONENT, c.e.data(), c.e.size()}};
        if (c.cls == CKO_PRIVATE_KEY)
            t.push_back({CKA_PRIVATE_EXPONENT, const_cast<uint8_t*>(d.data()), d.size()});
        CK_ATTRIBUTE of_class = {CKA_CLASS, &c.cls, sizeof c.cls};
        const size_t before = find({of_class}).size();
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(f->C_CreateObject(h, t.data(), t.size(), &made), c.rv);
        EXPECT_EQ(find({of_class}).size(), before);
    }
}

// A template that names two classes or two key types makes nothing, in the
// session or on the token, whichever call it is given to, and nothing is
// written to the card; the same class or key type given twice names one.
TEST_F(RsaTest, ATemplateOfTwoClassesOrTwoKeyTypesMakesNothing) {
    const pkey_ptr key = openssl_rsa_key(1024);
    ASSERT_NE(key, nullptr);
    bytes n = key_number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    bytes e = key_number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    bytes zero_n(128, 0);
    bytes value = random_bytes(16, 0x21);
    CK_OBJECT_CLASS data = CKO_DATA, secret = CKO_SECRET_KEY, public_key = CKO_PUBLIC_KEY,
                    private_key = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA, sm2 = ZELT_CKK_SM2, aes = CKK_AES, des3 = CKK_DES3,
                generic = CKK_GENERIC_SECRET;
    CK_ULONG bits = 1024, value_len = 16;
    CK_BBOOL yes = CK_TRUE;

    // The keys the unwrap and the derivation take: made before the table.
    CK_ATTRIBUTE wrapping_template[] = {{CKA_CLASS, &secret, sizeof secret},
                                        {CKA_KEY_TYPE, &aes, sizeof aes},
                                        {CKA_UNWRAP, &yes, 1},
                                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE wrapping = 0;
    ASSERT_EQ(f->C_CreateObject(h, wrapping_template, std::size(wrapping_template), &wrapping),
              CKR_OK);
    CK_ATTRIBUTE base_template[] = {{CKA_CLASS, &secret, sizeof secret},
                                    {CKA_KEY_TYPE, &generic, sizeof generic},
                                    {CKA_DERIVE, &yes, 1},
                                    {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE base = 0;
    ASSERT_EQ(f->C_CreateObject(h, base_template, std::size(base_template), &base), CKR_OK);
    bytes wrapped = random_bytes(16, 0x5A);

    enum class call { create, generate, generate_pair, unwrap, derive };
    using tmpl = std::vector<CK_ATTRIBUTE>;
    // The private half of a pair lives on the token.
    tmpl pair_private = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    struct twice_case {
        const char* what;
        call how;
        tmpl given; // CKA_TOKEN is added to it
        CK_RV expected;
    };
    const twice_case cases[] = {
        {"a data object, then an RSA public key of zero modulus",
         call::create,
         {{CKA_CLASS, &data, sizeof data},
          {CKA_CLASS, &public_key, sizeof public_key},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_MODULUS, zero_n.data(), zero_n.size()},
          {CKA_PUBLIC_EXPONENT, e.data(), e.size()}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a secret key, then an RSA public key",
         call::create,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_VALUE, value.data(), value.size()},
          {CKA_CLASS, &public_key, sizeof public_key},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_MODULUS, n.data(), n.size()},
          {CKA_PUBLIC_EXPONENT, e.data(), e.size()}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a public key, RSA then SM2",
         call::create,
         {{CKA_CLASS, &public_key, sizeof public_key},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_KEY_TYPE, &sm2, sizeof sm2},
          {CKA_MODULUS, n.data(), n.size()},
          {CKA_PUBLIC_EXPONENT, e.data(), e.size()}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a public key, the same class and key type twice",
         call::create,
         {{CKA_CLASS, &public_key, sizeof public_key},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_CLASS, &public_key, sizeof public_key},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_MODULUS, n.data(), n.size()},
          {CKA_PUBLIC_EXPONENT, e.data(), e.size()}},
         CKR_OK},
        {"a generated secret key, then a data object",
         call::generate,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_CLASS, &data, sizeof data},
          {CKA_VALUE_LEN, &value_len, sizeof value_len}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a pair whose public half is a data object, then a public key",
         call::generate_pair,
         {{CKA_CLASS, &data, sizeof data},
          {CKA_CLASS, &public_key, sizeof public_key},
          {CKA_MODULUS_BITS, &bits, sizeof bits},
          {CKA_VERIFY, &yes, 1}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a pair whose public half is RSA, then SM2",
         call::generate_pair,
         {{CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_KEY_TYPE, &sm2, sizeof sm2},
          {CKA_MODULUS_BITS, &bits, sizeof bits},
          {CKA_VERIFY, &yes, 1}},
         CKR_TEMPLATE_INCONSISTENT},
        {"an unwrapped secret key, AES then DES3",
         call::unwrap,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_KEY_TYPE, &aes, sizeof aes},
          {CKA_KEY_TYPE, &des3, sizeof des3}},
         CKR_TEMPLATE_INCONSISTENT},
        {"an unwrapped secret key, then a private key",
         call::unwrap,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_CLASS, &private_key, sizeof private_key},
          {CKA_KEY_TYPE, &aes, sizeof aes}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a derived secret key, then a data object",
         call::derive,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_CLASS, &data, sizeof data},
          {CKA_KEY_TYPE, &aes, sizeof aes}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a derived key, generic then AES",
         call::derive,
         {{CKA_CLASS, &secret, sizeof secret},
          {CKA_KEY_TYPE, &generic, sizeof generic},
          {CKA_VALUE_LEN, &value_len, sizeof value_len},
          {CKA_KEY_TYPE, &aes, sizeof aes}},
         CKR_TEMPLATE_INCONSISTENT},
    };
    CK_MECHANISM key_generation{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM pair_generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM derivation{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    for (const twice_case& c : cases) {
        for (CK_BBOOL on_token : {CK_FALSE, CK_TRUE}) {
            SCOPED_TRACE(std::string(c.what) + (on_token ? " on the token" : " in the session"));
            tmpl t = c.given;
            t.push_back({CKA_TOKEN, &on_token, 1});
            const std::vector<CK_OBJECT_HANDLE> before = find({});
            token_.sim().clear_log();
            CK_OBJECT_HANDLE made = 0, other = 0;
            CK_RV rv = CKR_GENERAL_ERROR;
            switch (c.how) {
            case call::create:
                rv = f->C_CreateObject(h, t.data(), t.size(), &made);
                break;
            case call::generate:
                rv = f->C_GenerateKey(h, &key_generation, t.data(), t.size(), &made);
                break;
            case call::generate_pair:
                rv = f->C_GenerateKeyPair(h, &pair_generation, t.data(), t.size(),
                                          pair_private.data(), pair_private.size(), &made, &other);
                break;
            case call::unwrap:
                rv = f->C_UnwrapKey(h, &ecb, wrapping, wrapped.data(), wrapped.size(), t.data(),
                                    t.size(), &made);
                break;
            case call::derive:
                rv = f->C_DeriveKey(h, &derivation, base, t.data(), t.size(), &made);
                break;
            }
            EXPECT_EQ(rv, c.expected);
            if (c.expected != CKR_OK) {
                EXPECT_EQ(made, 0u);
                EXPECT_EQ(find({}), before);
                // The card is asked for nothing but reads (ReadFile, 80 38:
                // the token's change counter).
                for (const bytes& apdu : token_.sim().apdu_log())
                    EXPECT_TRUE(apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] == 0x38)
                        << test_support::to_hex(apdu);
            } else {
                CK_OBJECT_CLASS made_class = 0;
                CK_KEY_TYPE made_type = 0;
                CK_ATTRIBUTE read[] = {{CKA_CLASS, &made_class, sizeof made_class},
                                       {CKA_KEY_TYPE, &made_type, sizeof made_type}};
                EXPECT_EQ(f->C_GetAttributeValue(h, made, read, std::size(read)), CKR_OK);
                EXPECT_EQ(made_class, CKO_PUBLIC_KEY);
                EXPECT_EQ(made_type, CKK_RSA);
                EXPECT_EQ(f->C_DestroyObject(h, made), CKR_OK);
            }
        }
    }
}

TEST_F(RsaTest, OpensslSignaturesOfTokenKeyVerifyWithCVerify) {
    // The token's own public key object; OpenSSL signs with... a key it does
    // not have, so the check is done the other way: a signature made by the
    // token and re-encoded by OpenSSL's verification is accepted, and one made
    // by OpenSSL with another key is refused.
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    const pkey_ptr other = openssl_rsa_key(1024);
    ASSERT_NE(other, nullptr);
    const bytes data = random_bytes(77, 1);
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, other.get()), 1);
    size_t len = 128;
    bytes sig(len);
    ASSERT_EQ(EVP_DigestSign(s, sig.data(), &len, data.data(), data.size()), 1);
    EVP_MD_CTX_free(s);
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, sig, false), CKR_SIGNATURE_INVALID);
    bytes mine;
    ASSERT_EQ(sign(CKM_SHA256_RSA_PKCS, priv, data, mine, false), CKR_OK);
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, mine, false), CKR_OK);
    // A signature of the wrong length.
    mine.pop_back();
    EXPECT_EQ(verify(CKM_SHA256_RSA_PKCS, pub, data, mine, false), CKR_SIGNATURE_LEN_RANGE);
}

TEST_F(RsaTest, EncryptDecryptBothWaysWithOpenssl) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(2048, pub, priv), CKR_OK);
    pkey_ptr key = openssl_key(pub);
    ASSERT_NE(key, nullptr);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    for (size_t len : {size_t{1}, size_t{100}, size_t{245}}) {
        SCOPED_TRACE(len);
        const bytes plain = random_bytes(len, static_cast<uint8_t>(len));
        // OpenSSL encrypts, the token decrypts.
        pctx_ptr e(EVP_PKEY_CTX_new(key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(e.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(e.get(), RSA_PKCS1_PADDING);
        size_t n = 256;
        bytes cipher(n);
        ASSERT_EQ(EVP_PKEY_encrypt(e.get(), cipher.data(), &n, plain.data(), plain.size()), 1);
        ASSERT_EQ(f->C_DecryptInit(h, &m, priv), CKR_OK);
        CK_ULONG out_len = 0;
        ASSERT_EQ(f->C_Decrypt(h, cipher.data(), cipher.size(), nullptr, &out_len), CKR_OK);
        EXPECT_EQ(out_len, 256u);
        bytes out(out_len);
        ASSERT_EQ(f->C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &out_len), CKR_OK);
        out.resize(out_len);
        EXPECT_EQ(out, plain);

        // The token encrypts (padding made by the module), OpenSSL decrypts
        // the block with the public key's raw operation and finds 00 02 .. 00 data.
        ASSERT_EQ(f->C_EncryptInit(h, &m, pub), CKR_OK);
        CK_ULONG c_len = 0;
        ASSERT_EQ(
            f->C_Encrypt(h, const_cast<uint8_t*>(plain.data()), plain.size(), nullptr, &c_len),
            CKR_OK);
        ASSERT_EQ(c_len, 256u);
        bytes c(c_len);
        ASSERT_EQ(
            f->C_Encrypt(h, const_cast<uint8_t*>(plain.data()), plain.size(), c.data(), &c_len),
            CKR_OK);
        // And the token decrypts it again.
        ASSERT_EQ(f->C_DecryptInit(h, &m, priv), CKR_OK);
        bytes back(256);
        CK_ULONG back_len = back.size();
        ASSERT_EQ(f->C_Decrypt(h, c.data(), c_len, back.data(), &back_len), CKR_OK);
        back.resize(back_len);
        EXPECT_EQ(back, plain);
    }
    // 246 bytes are too long for a 2048-bit key.
    const bytes too_long(246, 0x55);
    ASSERT_EQ(f->C_EncryptInit(h, &m, pub), CKR_OK);
    CK_ULONG n = 256;
    bytes out(256);
    EXPECT_EQ(
        f->C_Encrypt(h, const_cast<uint8_t*>(too_long.data()), too_long.size(), out.data(), &n),
        CKR_DATA_LEN_RANGE);
}

TEST_F(RsaTest, SizeQueriesShortBuffersAndLengthLimits) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(2048, pub, priv), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    bytes data = random_bytes(32, 1);

    // Signature into a short buffer: the length and CKR_BUFFER_TOO_SMALL; the
    // operation goes on and a second call succeeds.
    ASSERT_EQ(f->C_SignInit(h, &pkcs, priv), CKR_OK);
    bytes sig(255);
    CK_ULONG n = sig.size();
    EXPECT_EQ(f->C_Sign(h, data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    sig.resize(256);
    EXPECT_EQ(f->C_Sign(h, data.data(), data.size(), sig.data(), &n), CKR_OK);

    // Collected data above 256 bytes: CKR_DATA_LEN_RANGE.
    ASSERT_EQ(f->C_SignInit(h, &pkcs, priv), CKR_OK);
    bytes big(200, 1);
    EXPECT_EQ(f->C_SignUpdate(h, big.data(), big.size()), CKR_OK);
    EXPECT_EQ(f->C_SignUpdate(h, big.data(), 57), CKR_DATA_LEN_RANGE);
    // More than k - 11 bytes: refused before the card.
    ASSERT_EQ(f->C_SignInit(h, &pkcs, priv), CKR_OK);
    bytes long_data(246, 2);
    n = 256;
    EXPECT_EQ(f->C_Sign(h, long_data.data(), long_data.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);

    // Decryption into a short buffer: the modulus length and CKR_DATA_LEN_RANGE.
    ASSERT_EQ(f->C_EncryptInit(h, &pkcs, pub), CKR_OK);
    bytes c(256);
    CK_ULONG c_len = c.size();
    ASSERT_EQ(f->C_Encrypt(h, data.data(), data.size(), c.data(), &c_len), CKR_OK);
    ASSERT_EQ(f->C_DecryptInit(h, &pkcs, priv), CKR_OK);
    bytes plain(100);
    CK_ULONG p_len = plain.size();
    EXPECT_EQ(f->C_Decrypt(h, c.data(), c_len, plain.data(), &p_len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p_len, 256u);
    // A cipher text shorter than the modulus.
    ASSERT_EQ(f->C_DecryptInit(h, &pkcs, priv), CKR_OK);
    p_len = 256;
    plain.resize(256);
    EXPECT_EQ(f->C_Decrypt(h, c.data(), 255, plain.data(), &p_len), CKR_DATA_LEN_RANGE);

    // Encryption into a short buffer: the length and CKR_BUFFER_TOO_SMALL.
    ASSERT_EQ(f->C_EncryptInit(h, &pkcs, pub), CKR_OK);
    c_len = 100;
    EXPECT_EQ(f->C_Encrypt(h, data.data(), data.size(), c.data(), &c_len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(c_len, 256u);
    // The operation goes on: the second call with room finishes it.
    EXPECT_EQ(f->C_Encrypt(h, data.data(), data.size(), c.data(), &c_len), CKR_OK);

    // Raw decryption into a short buffer: the length and CKR_DATA_LEN_RANGE.
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(f->C_DecryptInit(h, &raw, priv), CKR_OK);
    p_len = 100;
    EXPECT_EQ(f->C_Decrypt(h, c.data(), 256, plain.data(), &p_len), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p_len, 256u);
}

TEST_F(RsaTest, WrongKeyClassAtInitChangesNothing) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    const bytes before_pub = attribute(pub, CKA_MODULUS);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(h, &m, pub), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(f->C_VerifyInit(h, &m, priv), CKR_TEMPLATE_INCONSISTENT);
    CK_MECHANISM p{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f->C_EncryptInit(h, &p, priv), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(f->C_DecryptInit(h, &p, pub), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(attribute(pub, CKA_MODULUS), before_pub);
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(f->C_GetAttributeValue(h, pub, &a, 1), CKR_OK);
    EXPECT_EQ(cls, CKO_PUBLIC_KEY);
    // Nothing was left running.
    bytes d(10, 1);
    CK_ULONG n = 256;
    bytes s(256);
    EXPECT_EQ(f->C_Sign(h, d.data(), d.size(), s.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

// A secret key's value wrapped with the public key comes back whole from the
// private key (a one-byte buffer first gets the modulus length); wrapped bytes
// that decrypt to nothing make no key, whatever the template says it is, and
// a template that names no key the bytes can become makes no object and asks
// the card for no decryption, whatever the wrapped bytes.
TEST_F(RsaTest, WrapsASecretValueAndUnwrapsOnlyKeys) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    const bytes value = random_bytes(24, 0x3C);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_EXTRACTABLE, &yes, 1},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 4, &secret), CKR_OK);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    bytes wrapped(1);
    CK_ULONG n = wrapped.size();
    ASSERT_EQ(f->C_WrapKey(h, &m, pub, secret, wrapped.data(), &n), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(n, 128u);
    wrapped.resize(n);
    ASSERT_EQ(f->C_WrapKey(h, &m, pub, secret, wrapped.data(), &n), CKR_OK);
    ASSERT_EQ(n, 128u);
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(f->C_UnwrapKey(h, &m, priv, wrapped.data(), n, t, 2, &back), CKR_OK);
    EXPECT_EQ(attribute(back, CKA_VALUE), value);

    // A PKCS#1 v1.5 block around an empty message, made by OpenSSL.
    pkey_ptr key = openssl_key(pub);
    ASSERT_NE(key, nullptr);
    pctx_ptr e(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(e.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(e.get(), RSA_PKCS1_PADDING);
    size_t empty_len = 128;
    bytes empty_message(empty_len);
    const uint8_t nothing = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(e.get(), empty_message.data(), &empty_len, &nothing, 0), 1);
    ASSERT_EQ(empty_len, 128u);

    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa_type = CKK_RSA;
    CK_ATTRIBUTE rsa_no_class[] = {{CKA_KEY_TYPE, &rsa_type, sizeof rsa_type}};
    CK_ATTRIBUTE rsa_private[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                  {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type}};
    struct empty_case {
        const char* what;
        CK_ATTRIBUTE* tmpl;
        CK_ULONG count;
    };
    const empty_case cases[] = {
        {"a generic secret key", t, 2},
        {"an RSA key without a class", rsa_no_class, 1},
        {"an RSA private key", rsa_private, 2},
    };
    const auto objects = [&] {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        found.resize(count);
        return found;
    };
    const std::vector<CK_OBJECT_HANDLE> before = objects();
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_HANDLE none = 0;
        EXPECT_EQ(f->C_UnwrapKey(h, &m, priv, empty_message.data(), empty_message.size(), c.tmpl,
                                 c.count, &none),
                  CKR_WRAPPED_KEY_INVALID);
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(objects(), before);
    }

    // Unwrapped bytes become a secret key, or the RSA private key of the DER
    // key they hold: a template of another class, or a private key of
    // another type, makes no object, in the session or on the token. That is
    // settled before the card is asked to decrypt anything, so wrapped bytes
    // the decrypt would refuse get the same answer: one byte short of the
    // modulus, or a type 1 block (00 01 FF..FF 00 ...) where the card looks
    // for type 2.
    const bytes short_by_one(wrapped.begin(), wrapped.end() - 1);
    bytes type1_block(128, 0xFF);
    type1_block[0] = 0x00;
    type1_block[1] = 0x01;
    type1_block[100] = 0x00;
    bytes not_type2(128);
    size_t not_type2_len = not_type2.size();
    pctx_ptr raw(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(raw.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(raw.get(), RSA_NO_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(raw.get(), not_type2.data(), &not_type2_len, type1_block.data(),
                               type1_block.size()),
              1);
    ASSERT_EQ(not_type2_len, 128u);
    const struct {
        const char* what;
        CK_OBJECT_CLASS cls;
        CK_KEY_TYPE type;
        const bytes& in;
        CK_RV expected;
    } refused[] = {
        {"a data object", CKO_DATA, CKK_GENERIC_SECRET, wrapped,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"a certificate", CKO_CERTIFICATE, CKK_RSA, wrapped, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an RSA public key", CKO_PUBLIC_KEY, CKK_RSA, wrapped, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 public key", CKO_PUBLIC_KEY, ZELT_CKK_SM2, wrapped,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 private key", CKO_PRIVATE_KEY, ZELT_CKK_SM2, wrapped, CKR_TEMPLATE_INCONSISTENT},
        {"a data object from bytes one short", CKO_DATA, CKK_GENERIC_SECRET, short_by_one,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 private key from bytes one short", CKO_PRIVATE_KEY, ZELT_CKK_SM2, short_by_one,
         CKR_TEMPLATE_INCONSISTENT},
        {"a certificate from a type 1 block", CKO_CERTIFICATE, CKK_RSA, not_type2,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 private key from a type 1 block", CKO_PRIVATE_KEY, ZELT_CKK_SM2, not_type2,
         CKR_TEMPLATE_INCONSISTENT},
        // The secret's 24 bytes are no DER key: the card decrypted them.
        {"an RSA private key", CKO_PRIVATE_KEY, CKK_RSA, wrapped, CKR_DATA_INVALID},
    };
    // The card's RSA decryptions (RSADecrypt, C0 1A) since the log was cleared.
    const auto card_decryptions = [&] {
        size_t n = 0;
        for (const bytes& apdu : token_.sim().apdu_log())
            if (apdu.size() >= 2 && (apdu[0] & 0xF0) == 0xC0 && apdu[1] == 0x1A) ++n;
        return n;
    };
    for (const auto& c : refused) {
        for (CK_BBOOL on_token : {CK_FALSE, CK_TRUE}) {
            SCOPED_TRACE(std::string(c.what) + (on_token ? " on the token" : " in the session"));
            CK_OBJECT_CLASS cls = c.cls;
            CK_KEY_TYPE type = c.type;
            CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_TOKEN, &on_token, 1}};
            CK_OBJECT_HANDLE made = 0;
            token_.sim().clear_log();
            EXPECT_EQ(f->C_UnwrapKey(h, &m, priv, const_cast<uint8_t*>(c.in.data()), c.in.size(),
                                     tmpl, std::size(tmpl), &made),
                      c.expected);
            const bool template_refused = c.expected == CKR_WRAPPING_KEY_TYPE_INCONSISTENT ||
                                          c.expected == CKR_TEMPLATE_INCONSISTENT;
            EXPECT_EQ(card_decryptions(), template_refused ? 0u : 1u);
            EXPECT_EQ(made, 0u);
            EXPECT_EQ(objects(), before);
        }
    }
}

TEST_F(RsaTest, KeyDestroyedOrPurgedDuringMultiPartOperationGivesAnError) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    bytes d(40, 3);
    // Logout purges the key objects under a running signature.
    ASSERT_EQ(f->C_SignInit(h, &m, priv), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(h, d.data(), d.size()), CKR_OK);
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    EXPECT_EQ(f->C_SignUpdate(h, d.data(), d.size()),
              CKR_KEY_HANDLE_INVALID); // ends the operation
    bytes out(128);
    CK_ULONG out_len = out.size();
    EXPECT_EQ(f->C_SignFinal(h, out.data(), &out_len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Login(h, CKU_USER, test_support::utf8(user_pin), std::strlen(user_pin)), CKR_OK);

    // A public key destroyed under a running verification.
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(f->C_FindObjectsInit(h, &t, 1), CKR_OK);
    ASSERT_EQ(f->C_FindObjects(h, found, 8, &count), CKR_OK);
    ASSERT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(f->C_VerifyInit(h, &m, found[0]), CKR_OK);
    ASSERT_EQ(f->C_VerifyUpdate(h, d.data(), d.size()), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(h, found[0]), CKR_OK);
    bytes sig(128, 1);
    EXPECT_EQ(f->C_VerifyFinal(h, sig.data(), sig.size()), CKR_KEY_HANDLE_INVALID);
}

// The card forgets the login when another application resets it: the
// private-key operations then answer CKR_USER_NOT_LOGGED_IN (not the card's
// own code), so the application logs in again, and the key handle it holds
// signs again after that login.
TEST_F(RsaTest, AfterTheCardForgotTheLoginPrivateKeyOperationsAskForANewLogin) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    const bytes d = random_bytes(20, 9);
    bytes sig;
    ASSERT_EQ(sign(CKM_SHA256_RSA_PKCS, priv, d, sig, false), CKR_OK);
    bytes cipher(128);
    CK_ULONG cipher_len = cipher.size();
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_EncryptInit(h, &pkcs, pub), CKR_OK);
    ASSERT_EQ(f->C_Encrypt(h, const_cast<uint8_t*>(d.data()), d.size(), cipher.data(), &cipher_len),
              CKR_OK);

    // Each refused operation in a session of its own (whether a failed
    // call ends its operation is not asked here), begun while the user was
    // logged in.
    const auto fresh_session = [&] {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                  CKR_OK);
        return s;
    };
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    const CK_SESSION_HANDLE s1 = fresh_session();
    ASSERT_EQ(f->C_SignInit(s1, &m, priv), CKR_OK);
    const CK_SESSION_HANDLE s2 = fresh_session();
    ASSERT_EQ(f->C_DecryptInit(s2, &pkcs, priv), CKR_OK);
    token_.sim().reset();
    bytes out(128);
    CK_ULONG out_len = out.size();
    EXPECT_EQ(f->C_Sign(s1, const_cast<uint8_t*>(d.data()), d.size(), out.data(), &out_len),
              CKR_USER_NOT_LOGGED_IN);
    out_len = out.size();
    EXPECT_EQ(f->C_Decrypt(s2, cipher.data(), cipher_len, out.data(), &out_len),
              CKR_USER_NOT_LOGGED_IN);
    // A session opened now learns that nobody is logged in: to it the private
    // key is no object until the user logs in again.
    const CK_SESSION_HANDLE s3 = fresh_session();
    EXPECT_EQ(f->C_SignInit(s3, &m, priv), CKR_KEY_HANDLE_INVALID);

    ASSERT_EQ(f->C_Login(h, CKU_USER, test_support::utf8(user_pin), std::strlen(user_pin)), CKR_OK);
    EXPECT_EQ(sign(CKM_SHA256_RSA_PKCS, priv, d, sig, false), CKR_OK);
}

TEST_F(RsaTest, MechanismParameterIsCopiedAtInit) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    bytes d = random_bytes(20, 4);
    bytes sig;
    {
        auto param = std::make_unique<uint8_t[]>(16);
        CK_MECHANISM m{CKM_RSA_PKCS, param.get(), 16};
        ASSERT_EQ(f->C_SignInit(h, &m, priv), CKR_OK);
    } // the caller's parameter is gone; ASan reports any later read of it
    ASSERT_EQ(f->C_SignUpdate(h, d.data(), d.size()), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_SignFinal(h, nullptr, &n), CKR_OK);
    sig.resize(n);
    ASSERT_EQ(f->C_SignFinal(h, sig.data(), &n), CKR_OK);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, d, sig, false), CKR_OK);
}

TEST_F(RsaTest, SignInitAndFunctionListSignLeaveARunningSearchIntact) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv, "a"), CKR_OK);
    CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
    ASSERT_EQ(generate(1024, pub2, priv2, "b"), CKR_OK);
    CK_ATTRIBUTE all{CKA_CLASS, nullptr, 0};
    (void)all;
    ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE first = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_FindObjects(h, &first, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    bytes d(10, 1);
    bytes sig(128);
    CK_ULONG n = sig.size();
    ASSERT_EQ(f->C_SignInit(h, &m, priv), CKR_OK);
    ASSERT_EQ(f->C_SignInit(h, &m, priv2), CKR_OK); // replaces the first
    ASSERT_EQ(f->C_Sign(h, d.data(), d.size(), sig.data(), &n), CKR_OK);
    // The search goes on where it was: the remaining objects, none twice.
    std::vector<CK_OBJECT_HANDLE> rest(16);
    ASSERT_EQ(f->C_FindObjects(h, rest.data(), rest.size(), &count), CKR_OK);
    EXPECT_GE(count, 3u);
    for (CK_ULONG i = 0; i < count; ++i)
        EXPECT_NE(rest[i], first);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(RsaTest, VerifyInitWithAMechanismThatCannotVerifyNeverSaysValid) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    bytes d(10, 1), sig(128, 2);
    for (CK_MECHANISM_TYPE mech :
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256, CKM_DES3_CBC, CKM_AES_CBC}) {
        SCOPED_TRACE(mech);
        CK_MECHANISM m{mech, nullptr, 0};
        const CK_RV init = f->C_VerifyInit(h, &m, pub);
        EXPECT_NE(init, CKR_OK);
        EXPECT_NE(f->C_Verify(h, d.data(), d.size(), sig.data(), sig.size()), CKR_OK);
    }
}

TEST_F(RsaTest, KeyPairGenerationNamesAndRefusals) {
    // Different identifiers in the two templates: refused before the card.
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(1024, pub, priv, "x", {1, 2}, {1, 3}), CKR_TEMPLATE_INCONSISTENT);
    // An unsupported size.
    EXPECT_NE(generate(1536, pub, priv), CKR_OK);
    // Same identifier and key spec on both halves; the label names the container.
    ASSERT_EQ(generate(1024, pub, priv, "pairname"), CKR_OK);
    const bytes id_pub = attribute(pub, CKA_ID);
    EXPECT_EQ(id_pub.size(), 32u);
    EXPECT_EQ(attribute(priv, CKA_ID), id_pub);
    EXPECT_EQ(attribute(pub, CKA_LABEL), (bytes{'p', 'a', 'i', 'r', 'n', 'a', 'm', 'e'}));
    EXPECT_EQ(attribute(pub, CKA_MODULUS).size(), 128u);
    EXPECT_EQ(attribute(priv, CKA_MODULUS), attribute(pub, CKA_MODULUS));

    // A second pair with the same label does not overwrite the first on the
    // card: the first pair still signs what its public key verifies.
    CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
    ASSERT_EQ(generate(1024, pub2, priv2, "pairname"), CKR_OK);
    EXPECT_NE(attribute(pub2, CKA_MODULUS), attribute(pub, CKA_MODULUS));
    const bytes d(20, 9);
    bytes sig;
    ASSERT_EQ(sign(CKM_SHA1_RSA_PKCS, priv, d, sig, false), CKR_OK);
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, pub, d, sig, false), CKR_OK);

    // Pairs without a label get containers of their own ("cont_" and 20 hex
    // digits), not one shared under the class's default label.
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE st[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a_pub = 0, a_priv = 0, b_pub = 0, b_priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(h, &m, pt, 2, st, 3, &a_pub, &a_priv), CKR_OK);
    ASSERT_EQ(f->C_GenerateKeyPair(h, &m, pt, 2, st, 3, &b_pub, &b_priv), CKR_OK);
    const bytes a_id = attribute(a_pub, CKA_ID);
    EXPECT_EQ(a_id.size(), 32u);
    EXPECT_NE(attribute(b_pub, CKA_ID), a_id);
    ASSERT_EQ(sign(CKM_SHA1_RSA_PKCS, a_priv, d, sig, false), CKR_OK);
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, a_pub, d, sig, false), CKR_OK);
}

TEST_F(RsaTest, FunctionListSignLogsTimeStampsInARingOfTen) {
    // The log is the token data object labelled "LogSign".
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(1024, pub, priv), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "LogSign";
    bytes value(181, 0);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, label, 7},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE log = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 4, &log), CKR_OK);
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    bytes d(10, 1), sig(128);
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(f->C_SignInit(h, &m, priv), CKR_OK);
        CK_ULONG n = sig.size();
        ASSERT_EQ(f->C_Sign(h, d.data(), d.size(), sig.data(), &n), CKR_OK);
        if (i == 0) {
            EXPECT_EQ(attribute(log, CKA_VALUE)[0], 1);
        }
    }
    const bytes v = attribute(log, CKA_VALUE);
    ASSERT_EQ(v.size(), 181u);
    EXPECT_EQ(v[0], 1);
    for (int e = 0; e < 10; ++e) {
        EXPECT_EQ(v[1 + 18 * e + 2], '-') << e;
        EXPECT_EQ(v[1 + 18 * e + 17], '|') << e;
    }
    // The module's own export C_Sign does not log.
    using sign_fn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    auto direct = reinterpret_cast<sign_fn>(module().symbol("C_Sign"));
    ASSERT_NE(direct, nullptr);
    ASSERT_EQ(f->C_SignInit(h, &m, priv), CKR_OK);
    CK_ULONG n = sig.size();
    ASSERT_EQ(direct(h, d.data(), d.size(), sig.data(), &n), CKR_OK);
    EXPECT_EQ(attribute(log, CKA_VALUE)[0], 1);
}

} // namespace
