// RC2 (RFC 2268), RC4 and DES3 (ECB, CBC; two- and three-key) computed in the
// library, through their key contexts as the session drives them: the RFC 2268
// vectors, OpenSSL (legacy provider for RC2 and RC4) as the oracle for
// random data single- and multi-part, lengths 0, 1, 15, 16, 17, and the rules
// for parameters, keys, output capacity and uninitialised operations.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkcs11_key_ctx.h"
#include "pkcs11_object.h"
#include "rc2.h"
#include "test_hex.h"

using bytes = std::vector<uint8_t>;

namespace {

using test_support::from_hex;

// Each output byte is the low 8 bits of one mt19937 draw, so a given seed always yields the same
// bytes. The oracle test seeds plaintext with its own length so that every length gets different
// data.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// A session secret key with this value (none: no CKA_VALUE).
std::shared_ptr<pkcs11_object> secret(uint32_t key_type, const bytes* value) {
    // The attribute list points at these locals, which stay alive until create returns. The single
    // zero byte for CKA_TOKEN makes the key a session object.
    uint32_t cls = CKO_SECRET_KEY;
    uint8_t no = 0;
    std::vector<inner_attribute> t{
        {CKA_CLASS, &cls, 4}, {CKA_KEY_TYPE, &key_type, 4}, {CKA_TOKEN, &no, 1}};
    // Passing a null value leaves CKA_VALUE out altogether, and the rules test expects
    // CKR_ATTRIBUTE_TYPE_INVALID from init in that case.
    if (value != nullptr)
        t.push_back(
            {CKA_VALUE, const_cast<uint8_t*>(value->data()), static_cast<uint32_t>(value->size())});
    CK_RV rv = CKR_OK;
    auto o =
        pkcs11_object::create(0, CKO_SECRET_KEY, t.data(), static_cast<uint32_t>(t.size()), &rv);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(rv, CKR_OK);
    return o;
}

// OpenSSL's default and legacy providers (RC2, RC4), unloaded at exit.
struct providers {
    // Both loads run once, when the static in legacy() is first constructed. The default provider
    // has to be named because loading any provider explicitly stops OpenSSL from loading the
    // default one on its own.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~providers() {
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (base != nullptr) OSSL_PROVIDER_unload(base);
    }
};

// The function-local static loads the providers on the first cipher call and unloads them at
// program exit through ~providers.
void legacy() {
    static const providers loaded;
}

// OpenSSL without padding; rc2_bits for RC2 ciphers.
bytes openssl_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& in,
                     bool encrypt, int rc2_bits = 0) {
    legacy();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // This first init passes the cipher without a key, so the key length and the RC2 effective
    // bits can be set before the key schedule is computed by the second init below. An example is
    // a 5-byte RC2 key with 40 effective bits.
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, encrypt, nullptr), 1);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
    if (rc2_bits != 0) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr);
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt, nullptr),
              1);
    // With padding off, whole-block input gives output of exactly the same length. The tests only
    // give the ECB and CBC ciphers multiples of 8 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    bytes out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    // Trims the 16 spare bytes down to what update and final actually wrote.
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Holds the result of the first step that was not CKR_OK, or CKR_OK, together with all output
// gathered up to that point.
struct run_result {
    CK_RV rv = CKR_OK;
    bytes out;
};

// One-shot: size query, then the call with exactly the size asked for.
run_result one_shot(pkcs11_key_ctx& ctx, bool encrypt, const bytes& in) {
    run_result r;
    r.rv = encrypt ? ctx.encrypt_init() : ctx.decrypt_init();
    if (r.rv != CKR_OK) return r;
    uint32_t n = 0;
    auto call = [&](uint8_t* out) {
        return encrypt ? ctx.encrypt(in.data(), static_cast<uint32_t>(in.size()), out, &n)
                       : ctx.decrypt(in.data(), static_cast<uint32_t>(in.size()), out, &n);
    };
    // A null output pointer is a size query, and it sets n to the room the call needs.
    if ((r.rv = call(nullptr)) != CKR_OK) return r;
    r.out.assign(n, 0);
    r.rv = call(r.out.data());
    // The second call sets n to the bytes actually written, which can be fewer than the room it
    // asked for. In the rules test, DES3-ECB on 16 bytes asks for 24 and writes 16.
    r.out.resize(n);
    return r;
}

// Multi-part in pieces of `piece` bytes, each update given exactly the size it asks for.
run_result multi_part(pkcs11_key_ctx& ctx, bool encrypt, const bytes& in, size_t piece) {
    run_result r;
    r.rv = encrypt ? ctx.encrypt_init() : ctx.decrypt_init();
    if (r.rv != CKR_OK) return r;
    // The last piece may be short: 17 bytes in pieces of 5 go in as 5, 5, 5 and 2. With no input,
    // the loop is skipped and only the final runs.
    for (size_t at = 0; at < in.size(); at += piece) {
        const uint32_t part = static_cast<uint32_t>(std::min(piece, in.size() - at));
        const uint8_t* p = in.data() + at;
        uint32_t n = 0;
        r.rv = encrypt ? ctx.encrypt_update(p, part, nullptr, &n)
                       : ctx.decrypt_update(p, part, nullptr, &n);
        if (r.rv != CKR_OK) return r;
        // The extra byte keeps data() non-null even when the query answers 0, so the second call
        // is never taken as another size query. Only n bytes of room are offered, not n + 1.
        bytes chunk(n + 1);
        r.rv = encrypt ? ctx.encrypt_update(p, part, chunk.data(), &n)
                       : ctx.decrypt_update(p, part, chunk.data(), &n);
        if (r.rv != CKR_OK) return r;
        r.out.insert(r.out.end(), chunk.begin(), chunk.begin() + n);
    }
    uint32_t n = 0;
    r.rv = encrypt ? ctx.encrypt_final(nullptr, &n) : ctx.decrypt_final(nullptr, &n);
    if (r.rv != CKR_OK) return r;
    bytes tail(n + 1);
    r.rv = encrypt ? ctx.encrypt_final(tail.data(), &n) : ctx.decrypt_final(tail.data(), &n);
    r.out.insert(r.out.end(), tail.begin(), tail.begin() + n);
    return r;
}

// The mechanism parameter points at storage owned by the caller. When there is no key object, the
// result is null.
std::unique_ptr<pkcs11_key_ctx> context(CK_MECHANISM_TYPE type, const void* param, size_t param_len,
                                        std::shared_ptr<pkcs11_object> key) {
    CK_MECHANISM m{type, const_cast<void*>(param), param_len};
    return key_ctx_create(m, std::move(key), nullptr, 0);
}

} // namespace

// RFC 2268 section 5.
TEST(Rc2, Rfc2268Vectors) {
    struct vector {
        const char* key;
        uint32_t bits;
        const char* plain;
        const char* cipher;
    };
    // The effective bits are chosen apart from the key length. For example, an 8-byte key uses 63
    // bits, the 1-byte key 88 uses 64 bits, and a 33-byte key uses 129 bits.
    const vector vectors[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    for (const vector& v : vectors) {
        const bytes key = from_hex(v.key);
        // Through the context, with CK_RC2_PARAMS, one-shot and multi-part.
        CK_RC2_PARAMS bits = v.bits;
        auto ctx = context(CKM_RC2_ECB, &bits, sizeof bits, secret(CKK_RC2, &key));
        ASSERT_NE(ctx, nullptr);
        run_result r = one_shot(*ctx, true, from_hex(v.plain));
        ASSERT_EQ(r.rv, CKR_OK) << v.key;
        EXPECT_EQ(r.out, from_hex(v.cipher)) << v.key << " " << v.bits;
        // The same context is started again for decryption once the one-shot encryption has
        // finished. Eight bytes in pieces of 3 arrive as 3, 3 and 2, so the context must carry a
        // partial block across updates.
        r = multi_part(*ctx, false, from_hex(v.cipher), 3);
        ASSERT_EQ(r.rv, CKR_OK);
        EXPECT_EQ(r.out, from_hex(v.plain));
    }
}

// The cbc flag says whether OpenSSL is given the IV. The stream flag says that any length is
// accepted rather than only multiples of 8.
struct oracle_case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    uint32_t key_type;
    size_t key_len;
    const char* openssl;
    bool cbc;
    bool stream;
};

class SoftCipherOracle : public ::testing::TestWithParam<oracle_case> {};

TEST_P(SoftCipherOracle, SingleAndMultiPartAgainstOpenssl) {
    const oracle_case& c = GetParam();
    const bytes key = random_bytes(c.key_len, 11);
    const bytes iv = random_bytes(8, 12);
    CK_RC2_CBC_PARAMS rc2_cbc{};
    // The effective bits equal the key length in bits, matching what openssl_cipher is told below.
    // For rc2_cbc_5 this is 5 × 8 = 40.
    rc2_cbc.ulEffectiveBits = c.key_len * 8;
    std::memcpy(rc2_cbc.iv, iv.data(), 8);
    CK_RC2_PARAMS rc2_bits = c.key_len * 8;
    // RC4 and DES3-ECB take no parameter, so they keep null and 0.
    const void* param = nullptr;
    size_t param_len = 0;
    if (c.mech == CKM_RC2_CBC) {
        param = &rc2_cbc;
        param_len = sizeof rc2_cbc;
    } else if (c.mech == CKM_RC2_ECB) {
        param = &rc2_bits;
        param_len = sizeof rc2_bits;
    } else if (c.mech == CKM_DES3_CBC) {
        param = iv.data();
        param_len = 8;
    }
    // Zero bits tells openssl_cipher to skip the RC2 control.
    const int bits = c.key_type == CKK_RC2 ? static_cast<int>(c.key_len * 8) : 0;
    for (size_t len : {0, 1, 15, 16, 17, 64, 1000, 1024}) {
        const bytes plain = random_bytes(len, static_cast<uint32_t>(len));
        // Block ciphers accept only multiples of 8. With len 15, 17 or 1, whole is false, so an
        // error is expected instead of output.
        const bool whole = c.stream || len % 8 == 0;
        auto ctx = context(c.mech, param, param_len, secret(c.key_type, &key));
        ASSERT_NE(ctx, nullptr);
        run_result one = one_shot(*ctx, true, plain);
        if (!whole) {
            EXPECT_EQ(one.rv, CKR_DATA_LEN_RANGE) << c.name << " " << len;
            // The multi-part run gets its own context, so it does not depend on what the failed
            // one-shot left behind. The error may come from an update or from the final, because
            // multi_part stops at the first step that is not CKR_OK.
            auto multi_ctx = context(c.mech, param, param_len, secret(c.key_type, &key));
            run_result multi = multi_part(*multi_ctx, true, plain, 5);
            EXPECT_EQ(multi.rv, CKR_DATA_LEN_RANGE) << c.name << " " << len;
            continue;
        }
        const bytes expected =
            openssl_cipher(c.openssl, key, c.cbc ? iv : bytes{}, plain, true, bits);
        ASSERT_EQ(one.rv, CKR_OK) << c.name << " " << len;
        EXPECT_EQ(one.out, expected) << c.name << " " << len;
        // Piece sizes below, equal to and just over the 8-byte block, plus one large piece. Each
        // run uses new contexts, so no state carries over between runs.
        for (size_t piece : {1, 7, 8, 9, 100}) {
            auto m = context(c.mech, param, param_len, secret(c.key_type, &key));
            run_result enc = multi_part(*m, true, plain, piece);
            ASSERT_EQ(enc.rv, CKR_OK) << c.name << " " << len << " " << piece;
            EXPECT_EQ(enc.out, expected) << c.name << " " << len << " " << piece;
            auto d = context(c.mech, param, param_len, secret(c.key_type, &key));
            run_result dec = multi_part(*d, false, expected, piece);
            ASSERT_EQ(dec.rv, CKR_OK);
            EXPECT_EQ(dec.out, plain) << c.name << " " << len << " " << piece;
        }
        auto d = context(c.mech, param, param_len, secret(c.key_type, &key));
        run_result dec = one_shot(*d, false, expected);
        ASSERT_EQ(dec.rv, CKR_OK);
        EXPECT_EQ(dec.out, plain);
    }
}

// Each instance is named by its name field. The rc2_cbc_5 and rc4_1 cases exercise short keys, and
// the 16-byte DES3 cases use OpenSSL's two-key EDE ciphers.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, SoftCipherOracle,
    ::testing::Values(
        oracle_case{"rc2_ecb_16", CKM_RC2_ECB, CKK_RC2, 16, "RC2-ECB", false, false},
        oracle_case{"rc2_cbc_16", CKM_RC2_CBC, CKK_RC2, 16, "RC2-CBC", true, false},
        oracle_case{"rc2_cbc_5", CKM_RC2_CBC, CKK_RC2, 5, "RC2-CBC", true, false},
        oracle_case{"rc4_16", CKM_RC4, CKK_RC4, 16, "RC4", false, true},
        oracle_case{"rc4_1", CKM_RC4, CKK_RC4, 1, "RC4", false, true},
        oracle_case{"des3_ecb_24", CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", false, false},
        oracle_case{"des3_cbc_24", CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", true, false},
        oracle_case{"des3_ecb_16", CKM_DES3_ECB, CKK_DES3, 16, "DES-EDE-ECB", false, false},
        oracle_case{"des3_cbc_16", CKM_DES3_CBC, CKK_DES3, 16, "DES-EDE-CBC", true, false}),
    [](const ::testing::TestParamInfo<oracle_case>& i) { return std::string(i.param.name); });

// RC4 from one init continues the key stream; a size query leaves it alone.
TEST(Rc4, KeyStreamContinuesAndSizeQueryConsumesNothing) {
    const bytes key = from_hex("0123456789abcdef");
    auto ctx = context(CKM_RC4, nullptr, 0, secret(CKK_RC4, &key));
    ASSERT_EQ(ctx->encrypt_init(), CKR_OK);
    const bytes plain(16, 0);
    bytes a(16), b(16);
    uint32_t n = 0;
    // A size query with null output asks for exactly the input length, since RC4 holds nothing
    // back.
    ASSERT_EQ(ctx->encrypt_update(plain.data(), 16, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    n = 16;
    ASSERT_EQ(ctx->encrypt_update(plain.data(), 16, a.data(), &n), CKR_OK);
    n = 16;
    ASSERT_EQ(ctx->encrypt_update(plain.data(), 16, b.data(), &n), CKR_OK);
    // Equal plaintext giving different ciphertext shows that the key stream moved on after the
    // first update.
    EXPECT_NE(a, b);
    bytes both(32, 0);
    // OpenSSL on 32 zero bytes from a single start must equal a followed by b. This holds only if
    // the size query used none of the stream and the second update carried on from the first.
    EXPECT_EQ(openssl_cipher("RC4", key, {}, both, true), [&] {
        bytes x = a;
        x.insert(x.end(), b.begin(), b.end());
        return x;
    }());
    // The classic known answer: key and plain text 0123456789abcdef.
    auto kat = context(CKM_RC4, nullptr, 0, secret(CKK_RC4, &key));
    // The key bytes also serve as the plaintext.
    run_result r = one_shot(*kat, true, key);
    ASSERT_EQ(r.rv, CKR_OK);
    EXPECT_EQ(r.out, from_hex("75b7878099e0c596"));
}

TEST(SoftCipherRules, ParametersKeysCapacityAndState) {
    const bytes key16 = random_bytes(16, 1);
    const bytes empty;
    // RC2-CBC takes exactly the host's CK_RC2_CBC_PARAMS; a 10-byte parameter is refused.
    uint8_t ten[10] = {};
    // These contexts are still created. The wrong parameter is only reported by init.
    EXPECT_EQ(context(CKM_RC2_CBC, ten, sizeof ten, secret(CKK_RC2, &key16))->encrypt_init(),
              CKR_MECHANISM_PARAM_INVALID);
    // 64 is a usable bit count, so only the 4-byte length of the parameter is refused.
    uint8_t four[4] = {64, 0, 0, 0};
    EXPECT_EQ(context(CKM_RC2_ECB, four, sizeof four, secret(CKK_RC2, &key16))->encrypt_init(),
              CKR_MECHANISM_PARAM_INVALID);
    // DES3-CBC needs an 8-byte IV.
    const bytes key24 = random_bytes(24, 2);
    EXPECT_EQ(context(CKM_DES3_CBC, nullptr, 0, secret(CKK_DES3, &key24))->encrypt_init(),
              CKR_MECHANISM_PARAM_INVALID);
    // Decryption checks the IV length as well.
    EXPECT_EQ(context(CKM_DES3_CBC, four, sizeof four, secret(CKK_DES3, &key24))->decrypt_init(),
              CKR_MECHANISM_PARAM_INVALID);
    // Keys: empty RC2/RC4 keys, a DES3 key neither 16 nor 24 bytes, no value.
    EXPECT_EQ(context(CKM_RC2_ECB, nullptr, 0, secret(CKK_RC2, &empty))->encrypt_init(),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(context(CKM_RC4, nullptr, 0, secret(CKK_RC4, &empty))->encrypt_init(),
              CKR_KEY_SIZE_RANGE);
    const bytes key8 = random_bytes(8, 3);
    // An 8-byte value is neither of the two DES3 key lengths.
    EXPECT_EQ(context(CKM_DES3_ECB, nullptr, 0, secret(CKK_DES3, &key8))->encrypt_init(),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(context(CKM_RC4, nullptr, 0, secret(CKK_RC4, nullptr))->encrypt_init(),
              CKR_ATTRIBUTE_TYPE_INVALID);
    // A value longer than any key these ciphers take is a key size, not a
    // short buffer (a wrap's init answers it too).
    const bytes key257 = random_bytes(257, 5);
    // RC4 keys run up to 256 bytes, so 257 is one byte over.
    EXPECT_EQ(context(CKM_RC4, nullptr, 0, secret(CKK_RC4, &key257))->encrypt_init(),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(context(CKM_DES3_ECB, nullptr, 0, secret(CKK_DES3, &key257))->encrypt_init(),
              CKR_KEY_SIZE_RANGE);

    // Without a key object (a digest initialisation) there is no context.
    EXPECT_EQ(context(CKM_DES3_ECB, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(context(CKM_RC4, nullptr, 0, nullptr), nullptr);

    // No operation initialised.
    for (CK_MECHANISM_TYPE m : {CKM_RC2_ECB, CKM_RC4, CKM_DES3_ECB}) {
        // DES3 gets the 24-byte key. RC2 and RC4 get the 16-byte key.
        auto ctx = context(m, nullptr, 0,
                           secret(m == CKM_RC4        ? CKK_RC4
                                  : m == CKM_DES3_ECB ? CKK_DES3
                                                      : CKK_RC2,
                                  m == CKM_DES3_ECB ? &key24 : &key16));
        uint8_t out[32];
        uint32_t n = sizeof out;
        // All three calls fail the same way with nothing initialised, even though there is room
        // for 32 bytes of output.
        EXPECT_EQ(ctx->encrypt_update(key16.data(), 16, out, &n), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(ctx->encrypt(key16.data(), 16, out, &n), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(ctx->decrypt_final(out, &n), CKR_OPERATION_NOT_INITIALIZED);
        // Initialised for decryption: the encryption steps are not.
        ASSERT_EQ(ctx->decrypt_init(), CKR_OK);
        // Initialising for decryption does not allow encryption steps.
        EXPECT_EQ(ctx->encrypt_update(key16.data(), 16, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    }

    // Output capacity: 20 bytes in one RC2-ECB update need 16; 15 is too small
    // and keeps nothing; then 16 bytes come out, 4 stay and the final says so.
    auto ctx = context(CKM_RC2_ECB, nullptr, 0, secret(CKK_RC2, &key16));
    ASSERT_EQ(ctx->encrypt_init(), CKR_OK);
    const bytes twenty = random_bytes(20, 4);
    bytes out(24);
    uint32_t n = 15;
    EXPECT_EQ(ctx->encrypt_update(twenty.data(), 20, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = 16;
    // The retry works without a new init, so the too-small call left the operation active. Exactly
    // 16 bytes of room is enough.
    ASSERT_EQ(ctx->encrypt_update(twenty.data(), 20, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    // A one-shot step does not finish an operation that took updates.
    n = 24;
    EXPECT_EQ(ctx->encrypt(twenty.data(), 16, out.data(), &n), CKR_OPERATION_ACTIVE);
    n = 24;
    // The 4 bytes held back from the 20 are not a whole block.
    EXPECT_EQ(ctx->encrypt_final(out.data(), &n), CKR_DATA_LEN_RANGE);

    // One-shot of 16 bytes wants 24 bytes of room, writes 16.
    auto once = context(CKM_DES3_ECB, nullptr, 0, secret(CKK_DES3, &key24));
    ASSERT_EQ(once->encrypt_init(), CKR_OK);
    n = 16;
    // As with RC2 above, the refused call leaves the operation active for the retry.
    EXPECT_EQ(once->encrypt(twenty.data(), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 24u);
    n = 24;
    EXPECT_EQ(once->encrypt(twenty.data(), 16, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 16u);

    // RC4 into a short buffer: the length, nothing of the stream used.
    auto rc4 = context(CKM_RC4, nullptr, 0, secret(CKK_RC4, &key16));
    ASSERT_EQ(rc4->encrypt_init(), CKR_OK);
    // One byte short of the 20 that RC4 writes.
    n = 19;
    EXPECT_EQ(rc4->encrypt_update(twenty.data(), 20, out.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 20u);
    n = 20;
    ASSERT_EQ(rc4->encrypt_update(twenty.data(), 20, out.data(), &n), CKR_OK);
    // The retried output matches OpenSSL from the very start of the stream, so the refused call
    // used none of it.
    EXPECT_EQ(bytes(out.begin(), out.begin() + 20), openssl_cipher("RC4", key16, {}, twenty, true));
}

// Interleaved DES3-CBC operations of two contexts give what each gives alone.
TEST(SoftCipherRules, InterleavedDes3CbcContextsKeepTheirOwnChain) {
    // Both contexts use the same key but different IVs and different plaintext.
    const bytes key = random_bytes(24, 9);
    const bytes iv1 = random_bytes(8, 10), iv2 = random_bytes(8, 11);
    const bytes p1 = random_bytes(64, 12), p2 = random_bytes(64, 13);
    auto a = context(CKM_DES3_CBC, iv1.data(), 8, secret(CKK_DES3, &key));
    auto b = context(CKM_DES3_CBC, iv2.data(), 8, secret(CKK_DES3, &key));
    ASSERT_EQ(a->encrypt_init(), CKR_OK);
    ASSERT_EQ(b->encrypt_init(), CKR_OK);
    bytes ca, cb;
    // Four rounds of 16 bytes each, alternating between the contexts, cover the 64 bytes. Each
    // chain must then equal its own OpenSSL result, which shows that the CBC state belongs to each
    // context.
    for (size_t at = 0; at < 64; at += 16) {
        uint8_t out[16];
        uint32_t n = 16;
        ASSERT_EQ(a->encrypt_update(p1.data() + at, 16, out, &n), CKR_OK);
        ca.insert(ca.end(), out, out + n);
        n = 16;
        ASSERT_EQ(b->encrypt_update(p2.data() + at, 16, out, &n), CKR_OK);
        cb.insert(cb.end(), out, out + n);
    }
    EXPECT_EQ(ca, openssl_cipher("DES-EDE3-CBC", key, iv1, p1, true));
    EXPECT_EQ(cb, openssl_cipher("DES-EDE3-CBC", key, iv2, p2, true));
}
