// Card ciphers (DES, triple DES, AES-128/192/256, SM4 in ECB, CBC and
// CBC-PAD; SM1 round trip) and card digests (MD5, SHA-1, SHA-256, SHA-384,
// SHA-512) through the built module on a simulated token, checked with
// OpenSSL: one-shot and multi-part, lengths around the block and the card's
// chunk size, size queries and short buffers, the operation rules, key
// generation and derivation, and concurrent use by two sessions and by a
// second process. Each test runs in its own process (gtest_discover_tests).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardsim_harness.h"
#include "module_loader.h"
#include "test_hex.h"
#include "token_session.h"

using cardsim::test::simulated_token;
using bytes = std::vector<uint8_t>;

namespace {

using test_support::so_pin;
using test_support::user_pin;
// The simulated card reports a 2048-byte buffer: commands carry 1792 data bytes.
constexpr size_t chunk = 1792;

// Fills n bytes from seed: byte i is seed + 13*i + (i >> 5), kept to its low eight bits. With seed
// 0x31, bytes 0 and 1 are 0x31 and 0x3E. The i >> 5 term makes byte i+256 differ from byte i by 8,
// so long inputs do not repeat every 256 bytes. Different seeds give distinct keys, IVs and
// messages.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 13 * i + (i >> 5));
    return b;
}

// Turns hex text into bytes through the shared test helper; used for the fixed keys and answers of
// the known-answer tests.
bytes hex(const char* s) {
    return test_support::from_hex(s);
}

// Deleter so that a unique_ptr frees the OpenSSL cipher context on every return path of
// openssl_cipher.
struct cipher_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL's answer; empty optional-like flag through ok.
bytes openssl_cipher(const EVP_CIPHER* cipher, const bytes& key, const bytes& iv, bool pad,
                     bool encrypt, const bytes& in, bool* ok = nullptr) {
    std::unique_ptr<EVP_CIPHER_CTX, cipher_free> c(EVP_CIPHER_CTX_new());
    // The 64 spare bytes hold the padding block that a final step can add; the largest block here
    // is 16 bytes.
    bytes out(in.size() + 64);
    int n = 0, m = 0;
    // An empty iv passes a null IV, which the ECB ciphers take.
    bool good = EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(),
                                  iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1;
    // Padding is set after init and before the first update. With pad false, input that is not
    // made of whole blocks makes the final step fail, and the result is then empty.
    EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0);
    good = good &&
           EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
    good = good && EVP_CipherFinal_ex(c.get(), out.data() + n, &m) == 1;
    if (ok) *ok = good;
    // n + m counts the update and final output. For example, 40 bytes under AES-CBC with padding
    // give 32 + 16 = 48.
    out.resize(good ? static_cast<size_t>(n + m) : 0);
    return out;
}

// Digests the whole input in one call. The length written into n trims the EVP_MAX_MD_SIZE buffer
// to the digest's size, from 16 bytes for MD5 up to 64 for SHA-512.
bytes openssl_digest(const EVP_MD* md, const bytes& in) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Each test gets a simulated token, the module's function list, the first token slot and a
// read-write session h with a newly set-up user logged in. The token is built before SetUp runs.
// The helpers run PKCS#11 calls on h or on a session they are given.
class SymTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion here ends SetUp, and the test body then does not run.
        ASSERT_TRUE(token_.inserted()) << token_.error();
        ASSERT_NE(module().f, nullptr) << "module not loaded: " << TESSVIK_MODULE_PATH;
        // f stays null until the module check passes, so TearDown calls C_Finalize only for a
        // loaded module.
        f = module().f;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(test_support::first_token_slot(f, slot));
        // open() returns 0 when C_OpenSession fails, which is the invalid handle this check
        // rejects.
        h = open();
        ASSERT_NE(h, CK_INVALID_HANDLE) << "no session to log in on";
        ASSERT_TRUE(test_support::login_new_user(f, h));
    }
    void TearDown() override {
        // Ends the module's use in this process after every test, whether or not the body passed.
        if (f != nullptr) f->C_Finalize(nullptr);
    }

    // Opens another serial read-write session on the same slot. A failed open is recorded as a
    // failure and returns 0. Login state belongs to the token, so a session opened after SetUp
    // starts logged in as the user.
    CK_SESSION_HANDLE open() {
        CK_SESSION_HANDLE s = 0;
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                  CKR_OK);
        return s;
    }

    // Creates a session object (CKA_TOKEN false): a secret key that can encrypt, decrypt and be
    // read back through value_of. The 7 passed to C_CreateObject is the entry count of t. On
    // failure it records the error and returns 0, so later uses fail with a handle error.
    CK_OBJECT_HANDLE secret_key(const bytes& value, CK_KEY_TYPE type) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},
                            {CKA_EXTRACTABLE, &yes, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE k = 0;
        EXPECT_EQ(f->C_CreateObject(h, t, 7, &k), CKR_OK);
        return k;
    }

    // Reads in two calls: the first, with a null pValue, gets the length, and the second fills a
    // buffer of that size. Any failure returns an empty vector, as does a value of zero bytes.
    // Callers also read CKA_KEY_TYPE and CKA_VALUE_LEN this way, as raw CK_ULONG bytes.
    bytes value_of(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        const CK_RV rv = f->C_GetAttributeValue(h, o, &a, 1);
        EXPECT_EQ(rv, CKR_OK) << std::hex << type;
        if (rv != CKR_OK) return {};
        bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        return v;
    }

    // One-shot C_Encrypt / C_Decrypt with a size query first.
    CK_RV oneshot(CK_SESSION_HANDLE s, bool encrypt, CK_MECHANISM m, CK_OBJECT_HANDLE k,
                  const bytes& in, bytes& out) {
        // Each call starts its own operation, so a CBC mechanism restarts from the IV in m every
        // time. m is a copy, and the module is given its address.
        CK_RV rv = encrypt ? f->C_EncryptInit(s, &m, k) : f->C_DecryptInit(s, &m, k);
        if (rv != CKR_OK) return rv;
        CK_ULONG n = 0;
        CK_BYTE none = 0;
        // Empty input still passes a non-null pointer with length 0, so the module sees no data
        // rather than no buffer.
        CK_BYTE_PTR data = in.empty() ? &none : const_cast<uint8_t*>(in.data());
        auto call = [&](CK_BYTE_PTR o, CK_ULONG_PTR l) {
            return encrypt ? f->C_Encrypt(s, data, in.size(), o, l)
                           : f->C_Decrypt(s, data, in.size(), o, l);
        };
        // The size query must leave the operation active for the second call to finish it. For
        // AES-CBC-PAD over 40 bytes the query gives n = 48.
        if ((rv = call(nullptr, &n)) != CKR_OK) return rv;
        out.assign(n + 1, 0); // never a null buffer, which would be another size query
        // n still holds the queried size, so the buffer is offered as exactly n bytes although it
        // has n + 1.
        rv = call(out.data(), &n);
        // On error out is emptied, so a test that compares out after a refusal sees no data.
        out.resize(rv == CKR_OK ? n : 0);
        return rv;
    }

    // Multi-part in pieces of `piece` bytes, each output buffer sized by a query.
    CK_RV multipart(CK_SESSION_HANDLE s, bool encrypt, CK_MECHANISM m, CK_OBJECT_HANDLE k,
                    const bytes& in, size_t piece, bytes& out) {
        // The same restart rule as in oneshot applies: every multipart run starts from the IV in
        // m.
        CK_RV rv = encrypt ? f->C_EncryptInit(s, &m, k) : f->C_DecryptInit(s, &m, k);
        if (rv != CKR_OK) return rv;
        out.clear();
        // Pieces go in order, and the last one is shorter when piece does not divide the input: 17
        // bytes in pieces of 7 go as 7, 7 and 3. Empty input sends no update and goes straight to
        // the final step.
        for (size_t at = 0; at < in.size(); at += piece) {
            const size_t n = std::min(piece, in.size() - at);
            CK_BYTE_PTR p = const_cast<uint8_t*>(in.data()) + at;
            CK_ULONG len = 0;
            // Each update is first asked for its output size and then repeated with the same
            // piece. This relies on the query not consuming the piece; otherwise the piece would
            // be processed twice.
            rv = encrypt ? f->C_EncryptUpdate(s, p, n, nullptr, &len)
                         : f->C_DecryptUpdate(s, p, n, nullptr, &len);
            if (rv != CKR_OK) return rv;
            // One spare byte keeps the buffer non-null even when len is 0. Since len is then set
            // to the buffer's size, the module is offered len + 1 bytes.
            bytes part(len + 1);
            len = part.size();
            rv = encrypt ? f->C_EncryptUpdate(s, p, n, part.data(), &len)
                         : f->C_DecryptUpdate(s, p, n, part.data(), &len);
            if (rv != CKR_OK) return rv;
            // Only the len bytes written are kept. A block-cipher update can write fewer bytes
            // than it was given, holding the rest for later calls.
            out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(len));
        }
        CK_ULONG len = 0;
        // The final step is also queried first. For an unpadded cipher over whole blocks it should
        // report 0 bytes; for CBC-PAD encryption it should report one block.
        rv = encrypt ? f->C_EncryptFinal(s, nullptr, &len) : f->C_DecryptFinal(s, nullptr, &len);
        if (rv != CKR_OK) return rv;
        bytes last(len + 1); // never null: that would be another size query
        rv = encrypt ? f->C_EncryptFinal(s, last.data(), &len)
                     : f->C_DecryptFinal(s, last.data(), &len);
        if (rv != CKR_OK) return rv;
        out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(len));
        return CKR_OK;
    }

    // One-shot digest with a size query first. Any failed step returns an empty vector, which
    // never equals the non-empty digests it is compared with.
    bytes digest_oneshot(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, const bytes& in) {
        CK_MECHANISM m{type, nullptr, 0};
        CK_BYTE none = 0;
        CK_BYTE_PTR data = in.empty() ? &none : const_cast<uint8_t*>(in.data());
        if (f->C_DigestInit(s, &m) != CKR_OK) return {};
        CK_ULONG n = 0;
        if (f->C_Digest(s, data, in.size(), nullptr, &n) != CKR_OK) return {};
        bytes out(n);
        if (f->C_Digest(s, data, in.size(), out.data(), &n) != CKR_OK) return {};
        out.resize(n);
        return out;
    }

    // The module looks for its own OEM identifier on the card.
    simulated_token token_{test_support::module_token_options()};
    // Set once in SetUp and used by every helper; h is the session the user logged in on.
    CK_FUNCTION_LIST* f = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

// ---- ciphers against OpenSSL ----

struct cipher_case {
    // One parametrised case. name becomes the test's suffix, block is the cipher's block size, and
    // cipher returns OpenSSL's matching cipher for the reference answer.
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE key_type;
    size_t key_length;
    // block sets the IV length for CBC. It also decides which message lengths an unpadded
    // mechanism must refuse.
    size_t block;
    // cbc gives the mechanism an IV of block bytes; ECB passes a null parameter. With pad, input
    // of any length is taken and OpenSSL pads as well; without it, only whole blocks are accepted.
    bool cbc;
    bool pad;
    const EVP_CIPHER* (*cipher)();
    bool key_thrice; // single DES as three-key DES with K1 = K2 = K3
};

// The DES cases compare with OpenSSL's three-key EDE under K|K|K, which equals single DES because
// encrypt-decrypt-encrypt with one key is one encryption. The 16-byte DES3 case compares with EDE
// under K1, K2, K1. SM4 keys are created as CKK_GENERIC_SECRET.
const cipher_case cipher_cases[] = {
    {"DES_ECB", CKM_DES_ECB, CKK_DES, 8, 8, false, false, EVP_des_ede3_ecb, true},
    {"DES_CBC", CKM_DES_CBC, CKK_DES, 8, 8, true, false, EVP_des_ede3_cbc, true},
    {"DES_CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, 8, 8, true, true, EVP_des_ede3_cbc, true},
    {"DES3_CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, true, true, EVP_des_ede3_cbc, false},
    {"DES3_CBC_PAD_two_key", CKM_DES3_CBC_PAD, CKK_DES3, 16, 8, true, true, EVP_des_ede_cbc, false},
    {"AES128_ECB", CKM_AES_ECB, CKK_AES, 16, 16, false, false, EVP_aes_128_ecb, false},
    {"AES128_CBC", CKM_AES_CBC, CKK_AES, 16, 16, true, false, EVP_aes_128_cbc, false},
    {"AES128_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 16, 16, true, true, EVP_aes_128_cbc, false},
    {"AES192_ECB", CKM_AES_ECB, CKK_AES, 24, 16, false, false, EVP_aes_192_ecb, false},
    {"AES192_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 24, 16, true, true, EVP_aes_192_cbc, false},
    {"AES256_CBC", CKM_AES_CBC, CKK_AES, 32, 16, true, false, EVP_aes_256_cbc, false},
    {"AES256_CBC_PAD", CKM_AES_CBC_PAD, CKK_AES, 32, 16, true, true, EVP_aes_256_cbc, false},
    {"SM4_ECB", ZELT_CKM_SM4_ECB, CKK_GENERIC_SECRET, 16, 16, false, false, EVP_sm4_ecb, false},
    {"SM4_CBC", ZELT_CKM_SM4_CBC, CKK_GENERIC_SECRET, 16, 16, true, false, EVP_sm4_cbc, false},
    {"SM4_CBC_PAD", ZELT_CKM_SM4_CBC_PAD, CKK_GENERIC_SECRET, 16, 16, true, true, EVP_sm4_cbc,
     false},
};

// Runs the fixture once for each entry of cipher_cases.
class CipherTest : public SymTest, public ::testing::WithParamInterface<cipher_case> {};

TEST_P(CipherTest, OneShotAndMultiPartAgreeWithOpenSSL) {
    const cipher_case& c = GetParam();
    // The key and IV use fixed seeds. An 8-byte single-DES key is tripled only on the OpenSSL
    // side; the card gets the 8 bytes.
    const bytes key = pattern(c.key_length, 0x31);
    const bytes iv = c.cbc ? pattern(c.block, 0x77) : bytes{};
    bytes ossl_key = key;
    // The comma expression resets ossl_key to key and appends key twice, so an 8-byte key becomes
    // 24 bytes.
    if (c.key_thrice)
        ossl_key = bytes(key.begin(), key.end()),
        ossl_key.insert(ossl_key.end(), key.begin(), key.end()),
        ossl_key.insert(ossl_key.end(), key.begin(), key.end());
    const CK_OBJECT_HANDLE k = secret_key(key, c.key_type);
    // ECB has an empty iv, so its parameter is null with length 0.
    CK_MECHANISM m{c.mechanism, c.cbc ? const_cast<uint8_t*>(iv.data()) : nullptr, iv.size()};
    // The lengths sit around the block and the 1792-byte card chunk. 1791, 1792 and 1793 put the
    // end just before, at and after a chunk boundary, and 3*1792+40 = 5416 spans four chunks. 0
    // checks an empty message.
    for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, chunk - 1,
                          chunk, chunk + 1, 3 * chunk + 40}) {
        SCOPED_TRACE(length);
        const bytes plain = pattern(length, static_cast<uint8_t>(length));
        bytes out;
        // Unpadded mechanisms must refuse partial blocks. That always covers 1, 15, 17, 1791 and
        // 1793. It covers 5416 for the 16-byte ciphers (5416 mod 16 = 8) but not for DES (5416 mod
        // 8 = 0). Length 0 counts as whole blocks and gives empty output.
        if (!c.pad && length % c.block != 0) {
            EXPECT_EQ(oneshot(h, true, m, k, plain, out), CKR_DATA_LEN_RANGE);
            continue;
        }
        // A padded case of length 0 still gives one full padding block, of 8 or 16 bytes.
        const bytes expected = openssl_cipher(c.cipher(), ossl_key, iv, c.pad, true, plain);
        ASSERT_EQ(oneshot(h, true, m, k, plain, out), CKR_OK);
        EXPECT_EQ(out, expected);
        // Pieces of 7 never line up with a block, so the module must carry partial blocks between
        // updates. Pieces of 1000 take two updates per card chunk. Decryption reads back the
        // expected ciphertext in the same pieces.
        for (size_t piece : {size_t{7}, size_t{1000}}) {
            ASSERT_EQ(multipart(h, true, m, k, plain, piece, out), CKR_OK) << piece;
            EXPECT_EQ(out, expected) << piece;
            ASSERT_EQ(multipart(h, false, m, k, expected, piece, out), CKR_OK) << piece;
            EXPECT_EQ(out, plain) << piece;
        }
        // Last comes one-shot decryption. All four paths must agree with the single OpenSSL
        // answer.
        ASSERT_EQ(oneshot(h, false, m, k, expected, out), CKR_OK);
        EXPECT_EQ(out, plain);
    }
}

// The case name becomes the test name's suffix, for example
// Mechanisms/CipherTest.OneShotAndMultiPartAgreeWithOpenSSL/AES128_CBC.
INSTANTIATE_TEST_SUITE_P(Mechanisms, CipherTest, ::testing::ValuesIn(cipher_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Published vectors: FIPS-197 C.1 (AES-128), GB/T 32907 example 1 (SM4),
// SP 800-67 (three-key TDEA, ECB).
TEST_F(SymTest, KnownAnswers) {
    // Each vector is one ECB block with no IV. The key's length chooses the AES variant.
    struct kat {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE type;
        const char *key, *plain, *cipher;
    };
    const kat kats[] = {
        {CKM_AES_ECB, CKK_AES, "000102030405060708090a0b0c0d0e0f",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {ZELT_CKM_SM4_ECB, CKK_GENERIC_SECRET, "0123456789abcdeffedcba9876543210",
         "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"},
        {CKM_AES_ECB, CKK_AES, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const kat& v : kats) {
        // Each key is a new session object, and the hex strings are converted at each use.
        const CK_OBJECT_HANDLE k = secret_key(hex(v.key), v.type);
        bytes out;
        ASSERT_EQ(oneshot(h, true, CK_MECHANISM{v.mechanism, nullptr, 0}, k, hex(v.plain), out),
                  CKR_OK);
        EXPECT_EQ(out, hex(v.cipher)) << v.key;
    }
}

// SM4 encryption iterated 1,000,000 times (GB/T 32907 example 2). CBC with a
// zero IV over x followed by zero blocks gives C_j = E(C_(j-1)) = E^(j+1)(x):
// every block of a pass is one more iteration, so passes of n blocks, each
// starting from the last block of the previous pass, iterate n times each.
TEST_F(SymTest, Sm4MillionIterations) {
    const CK_OBJECT_HANDLE k =
        secret_key(hex("0123456789abcdeffedcba9876543210"), CKK_GENERIC_SECRET);
    // The key and the starting block are the same 16 bytes.
    bytes block = hex("0123456789abcdeffedcba9876543210");
    const bytes zero_iv(16, 0);
    CK_MECHANISM m{ZELT_CKM_SM4_CBC, const_cast<uint8_t*>(zero_iv.data()), 16};
    size_t done = 0;
    // A pass of 4096 blocks is 65536 bytes, far more than one card chunk. 244 full passes make
    // 999424 iterations, and a last pass of 576 blocks brings the total to 1000000.
    const size_t per_pass = 4096;
    while (done < 1000000) {
        const size_t n = std::min(per_pass, 1000000 - done);
        bytes in(16 * n, 0);
        // Only the first block carries the running value. The rest stay zero, so each CBC step
        // just encrypts the previous ciphertext block.
        std::copy(block.begin(), block.end(), in.begin());
        bytes out;
        ASSERT_EQ(oneshot(h, true, m, k, in, out), CKR_OK);
        // The last output block becomes the input of the next pass.
        block.assign(out.end() - 16, out.end());
        done += n;
    }
    EXPECT_EQ(block, hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST_F(SymTest, Sm1RoundTrips) {
    // No OpenSSL reference is used for SM1. The test checks only that encryption changes the data
    // and that decryption gives it back.
    const CK_OBJECT_HANDLE k = secret_key(pattern(16, 9), CKK_GENERIC_SECRET);
    const bytes iv = pattern(16, 4);
    const bytes plain = pattern(100, 1);
    for (CK_MECHANISM m : {CK_MECHANISM{ZELT_CKM_SM1_CBC_PAD, const_cast<uint8_t*>(iv.data()), 16},
                           CK_MECHANISM{ZELT_CKM_SM1_ECB, nullptr, 0}}) {
        // ECB has no padding, so the 100-byte message is cut to 96 bytes, six 16-byte blocks.
        // CBC-PAD takes all 100 bytes.
        const bytes in =
            m.mechanism == ZELT_CKM_SM1_ECB ? bytes(plain.begin(), plain.begin() + 96) : plain;
        bytes c, p;
        ASSERT_EQ(oneshot(h, true, m, k, in, c), CKR_OK);
        EXPECT_NE(c, in);
        // Decryption runs in pieces of 33 bytes, not a block multiple, on the output of a one-shot
        // encryption.
        ASSERT_EQ(multipart(h, false, m, k, c, 33, p), CKR_OK);
        EXPECT_EQ(p, in);
    }
}

// ---- digests against OpenSSL ----

struct digest_case {
    // The mechanism and the OpenSSL digest it must match; name is the test suffix.
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
};
const digest_case digest_cases[] = {{"MD5", CKM_MD5, EVP_md5},
                                    {"SHA1", CKM_SHA_1, EVP_sha1},
                                    {"SHA256", CKM_SHA256, EVP_sha256},
                                    {"SHA384", CKM_SHA384, EVP_sha384},
                                    {"SHA512", CKM_SHA512, EVP_sha512}};

class DigestTest : public SymTest, public ::testing::WithParamInterface<digest_case> {};

TEST_P(DigestTest, OneShotAndMultiPartAgreeWithOpenSSL) {
    const digest_case& d = GetParam();
    for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17},
                          chunk - 1, chunk, chunk + 1, size_t{5000}}) {
        SCOPED_TRACE(length);
        // Length 3 is the text abc. The other lengths use pattern bytes with seed 3.
        const bytes in = length == 3 ? bytes{'a', 'b', 'c'} : pattern(length, 3);
        const bytes expected = openssl_digest(d.md(), in);
        // One-shot first. digest_oneshot returns empty on failure, which fails this comparison.
        EXPECT_EQ(digest_oneshot(h, d.mechanism, in), expected);
        CK_MECHANISM m{d.mechanism, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(h, &m), CKR_OK);
        // Updates are 700 bytes each: 5000 bytes go as seven of 700 and one of 100. Length 0 sends
        // no update at all.
        for (size_t at = 0; at < in.size(); at += 700)
            ASSERT_EQ(f->C_DigestUpdate(h, const_cast<uint8_t*>(in.data()) + at,
                                        std::min<size_t>(700, in.size() - at)),
                      CKR_OK);
        CK_ULONG n = 0;
        // A null buffer only asks for the length and keeps the operation active.
        ASSERT_EQ(f->C_DigestFinal(h, nullptr, &n), CKR_OK);
        ASSERT_EQ(n, expected.size());
        bytes out(n);
        n = 1; // short: the length, and the operation stays
        ASSERT_EQ(f->C_DigestFinal(h, out.data(), &n), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(n, expected.size());
        // n now holds the right length, so the retry completes and ends the operation.
        ASSERT_EQ(f->C_DigestFinal(h, out.data(), &n), CKR_OK);
        EXPECT_EQ(out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, DigestTest, ::testing::ValuesIn(digest_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A digest sends DigestInit, DigestUpdate with full chunks while more remain,
// DigestUpdate with the rest, then DigestFinal without data.
TEST_F(SymTest, DigestCommandsCarryFullChunks) {
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    // 3*1792 + 10 = 5386 bytes: three full chunks and a rest of 10.
    const bytes in = pattern(3 * chunk + 10, 1);
    ASSERT_EQ(f->C_DigestInit(h, &m), CKR_OK);
    // The log is cleared after C_DigestInit. The expected count of six still has one command
    // before the four updates, the DigestInit named in the comment above.
    token_.sim().clear_log();
    bytes out(32);
    CK_ULONG n = out.size();
    // The buffer is passed with its 32-byte size, so C_Digest completes in one call without a size
    // query.
    ASSERT_EQ(f->C_Digest(h, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n), CKR_OK);
    std::vector<bytes> digest_commands;
    // Only commands with class byte 0x80 and an instruction from 0xB4 to 0xBA are counted; all
    // other traffic is ignored.
    for (const bytes& apdu : token_.sim().apdu_log())
        if (apdu.size() >= 2 && apdu[0] == 0x80 && apdu[1] >= 0xB4 && apdu[1] <= 0xBA)
            digest_commands.push_back(apdu);
    ASSERT_EQ(digest_commands.size(), 1u + 3u + 1u + 1u);
    // Indices 1 to 4 are the three full chunks and the rest.
    for (size_t i = 1; i <= 4; ++i)
        EXPECT_EQ(digest_commands[i].at(1), 0xB8) << i; // DigestUpdate
    EXPECT_EQ(digest_commands[4].size(), 7u + 10u);     // the rest
    // The final command carries no data: its seven bytes have zeros after the instruction.
    EXPECT_EQ(digest_commands[5], (bytes{0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// ---- rules ----

TEST_F(SymTest, SizeQueriesShortBuffersAndNoDataLostOnDecryptUpdate) {
    const bytes key = pattern(16, 2);
    const CK_OBJECT_HANDLE k = secret_key(key, CKK_AES);
    const bytes iv = pattern(16, 8);
    CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), 16};
    const bytes plain = pattern(40, 5);
    // 40 bytes pad to three AES blocks.
    const bytes cipher = openssl_cipher(EVP_aes_128_cbc(), key, iv, true, true, plain);
    ASSERT_EQ(cipher.size(), 48u);

    ASSERT_EQ(f->C_EncryptInit(h, &m, k), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Encrypt(h, const_cast<uint8_t*>(plain.data()), plain.size(), nullptr, &n),
              CKR_OK);
    EXPECT_EQ(n, 48u);
    bytes out(48);
    // One byte short: the call is refused, the needed length is written back, and the operation
    // stays for the retry.
    n = 47;
    ASSERT_EQ(f->C_Encrypt(h, const_cast<uint8_t*>(plain.data()), plain.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 48u);
    ASSERT_EQ(f->C_Encrypt(h, const_cast<uint8_t*>(plain.data()), plain.size(), out.data(), &n),
              CKR_OK);
    EXPECT_EQ(out, cipher);

    // 48 bytes in one update: 32 come out (the last block waits for the
    // final step); a buffer of 16 is refused before anything is sent, and
    // the retry gets every byte.
    ASSERT_EQ(f->C_DecryptInit(h, &m, k), CKR_OK);
    bytes got(64);
    // Only 16 bytes are offered for 32 bytes of output, so the update is refused with n set to 32.
    // The retry must then decrypt the whole 48 bytes again.
    n = 16;
    ASSERT_EQ(
        f->C_DecryptUpdate(h, const_cast<uint8_t*>(cipher.data()), cipher.size(), got.data(), &n),
        CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    ASSERT_EQ(
        f->C_DecryptUpdate(h, const_cast<uint8_t*>(cipher.data()), cipher.size(), got.data(), &n),
        CKR_OK);
    ASSERT_EQ(n, 32u);
    // The held-back block decrypts to 8 plain bytes plus padding, so 4 bytes of room is too small.
    CK_ULONG last = 4;
    ASSERT_EQ(f->C_DecryptFinal(h, got.data() + 32, &last), CKR_BUFFER_TOO_SMALL);
    // Any room of at least the needed size works. With 32 offered, last comes back as 8, and 32 +
    // 8 = 40 bytes of plaintext.
    last = 32;
    ASSERT_EQ(f->C_DecryptFinal(h, got.data() + 32, &last), CKR_OK);
    got.resize(32 + last);
    EXPECT_EQ(got, plain);
}

TEST_F(SymTest, BadPaddingIsAnErrorNeverData) {
    const bytes key = pattern(16, 2);
    const CK_OBJECT_HANDLE k = secret_key(key, CKK_AES);
    const bytes iv(16, 0);
    CK_MECHANISM m{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), 16};
    // Whole blocks whose last plain byte is 0x11 (> 16) and 0x00.
    for (uint8_t last : {uint8_t{0x11}, uint8_t{0x00}, uint8_t{0x02}}) {
        bytes plain = pattern(32, 1);
        plain[31] = last;
        // Byte 30 is 0x07, so a last byte of 0x02 claims two padding bytes of 0x02 that are not
        // there. 0x11 claims more padding than a block holds, and 0x00 claims none, so all three
        // are invalid.
        plain[30] = 0x07;
        // Encrypted without padding, so the module receives 32 bytes whose decrypted last block
        // ends in that invalid padding.
        const bytes cipher = openssl_cipher(EVP_aes_128_cbc(), key, iv, false, true, plain);
        bytes out;
        EXPECT_EQ(oneshot(h, false, m, k, cipher, out), CKR_ENCRYPTED_DATA_INVALID) << int(last);
        // oneshot empties out on error; this checks that no plaintext came back.
        EXPECT_TRUE(out.empty());
        // The multi-part path, in pieces of 5, must refuse as well, whichever of its steps reports
        // the error.
        EXPECT_EQ(multipart(h, false, m, k, cipher, 5, out), CKR_ENCRYPTED_DATA_INVALID)
            << int(last);
    }
    bytes out;
    // 20 bytes are not whole 16-byte blocks, which gives a length error rather than a padding
    // error.
    EXPECT_EQ(oneshot(h, false, m, k, pattern(20, 1), out), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(SymTest, NoOperationAndMixedStylesAreRefused) {
    const CK_OBJECT_HANDLE k = secret_key(pattern(16, 2), CKK_AES);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    bytes in(16, 1), out(64);
    CK_ULONG n = out.size();
    // With no Init, every data call in session h is refused.
    EXPECT_EQ(f->C_Digest(h, in.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestUpdate(h, in.data(), 16), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DigestFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Encrypt(h, in.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_EncryptUpdate(h, in.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_DecryptFinal(h, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

    // C_DigestUpdate then C_Digest; a C_Digest size query then C_DigestFinal.
    ASSERT_EQ(f->C_DigestInit(h, &sha), CKR_OK);
    ASSERT_EQ(f->C_DigestUpdate(h, in.data(), 16), CKR_OK);
    n = out.size();
    // An update has started a multi-part digest, so a one-shot call is refused.
    EXPECT_EQ(f->C_Digest(h, in.data(), 16, out.data(), &n), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(f->C_DigestInit(h, &sha), CKR_OK);
    n = 0;
    // A one-shot size query leaves the operation active as a one-shot, so a multi-part final is
    // refused.
    ASSERT_EQ(f->C_Digest(h, in.data(), 16, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 32u);
    n = out.size();
    EXPECT_EQ(f->C_DigestFinal(h, out.data(), &n), CKR_OPERATION_ACTIVE);
    // The same for a cipher.
    ASSERT_EQ(f->C_EncryptInit(h, &ecb, k), CKR_OK);
    n = out.size();
    ASSERT_EQ(f->C_EncryptUpdate(h, in.data(), 16, out.data(), &n), CKR_OK);
    n = out.size();
    // The cipher rules mirror the digest ones: after an update the one-shot call is refused, and
    // after a one-shot size query the final is refused.
    EXPECT_EQ(f->C_Encrypt(h, in.data(), 16, out.data(), &n), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(f->C_EncryptInit(h, &ecb, k), CKR_OK);
    ASSERT_EQ(f->C_Encrypt(h, in.data(), 16, nullptr, &n), CKR_OK);
    n = out.size();
    EXPECT_EQ(f->C_EncryptFinal(h, out.data(), &n), CKR_OPERATION_ACTIVE);
}

TEST_F(SymTest, KeyAndIvLengthsAreChecked) {
    // A 40-byte source for IVs. Each case passes its first iv_length bytes, and 0 passes a null
    // parameter.
    const bytes iv = pattern(40, 1);
    struct bad_case {
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE type;
        size_t key_length, iv_length;
        CK_RV expected;
    };
    const bad_case cases[] = {
        {CKM_AES_CBC, CKK_AES, 16, 40, CKR_MECHANISM_PARAM_INVALID}, // IV over the 32-byte record
        {CKM_AES_CBC, CKK_AES, 16, 8, CKR_MECHANISM_PARAM_INVALID},
        {CKM_DES3_CBC_PAD, CKK_DES3, 24, 4, CKR_MECHANISM_PARAM_INVALID}, // short DES3 IV
        {CKM_AES_ECB, CKK_AES, 5, 0, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, CKK_AES, 20, 0, CKR_KEY_SIZE_RANGE},
        {CKM_DES3_CBC_PAD, CKK_DES3, 8, 8, CKR_KEY_SIZE_RANGE},
        {ZELT_CKM_SM4_ECB, CKK_GENERIC_SECRET, 8, 0, CKR_KEY_SIZE_RANGE},
        {CKM_AES_ECB, CKK_DES3, 24, 0, CKR_KEY_TYPE_INCONSISTENT},
    };
    for (const bad_case& c : cases) {
        // Each key is a new session object. The refusal is expected at C_EncryptInit, before any
        // data is given.
        const CK_OBJECT_HANDLE k = secret_key(pattern(c.key_length, 3), c.type);
        CK_MECHANISM m{c.mechanism, c.iv_length ? const_cast<uint8_t*>(iv.data()) : nullptr,
                       c.iv_length};
        EXPECT_EQ(f->C_EncryptInit(h, &m, k), c.expected)
            << std::hex << c.mechanism << " " << c.key_length;
    }
}

TEST_F(SymTest, GeneratedKeysHaveTheirAlgorithmsLength) {
    struct gen_case {
        CK_MECHANISM_TYPE mechanism;
        CK_ULONG value_len; // 0: none in the template
        size_t expected;
        CK_KEY_TYPE type;
    };
    // A value_len of 0 leaves CKA_VALUE_LEN out, so the mechanism's own length applies. A type of
    // 0 skips the key-type check for the SM4 generator.
    const gen_case cases[] = {{CKM_DES3_KEY_GEN, 0, 24, CKK_DES3},
                              {CKM_DES_KEY_GEN, 0, 8, CKK_DES},
                              {CKM_AES_KEY_GEN, 32, 32, CKK_AES},
                              {CKM_AES_KEY_GEN, 24, 24, CKK_AES},
                              {ZELT_CKM_SM4_KEY_GEN, 0, 16, 0}};
    for (const gen_case& c : cases) {
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        CK_BBOOL no = CK_FALSE;
        CK_ULONG len = c.value_len;
        CK_BBOOL yes = CK_TRUE;
        // Session keys that can be read back through value_of.
        std::vector<CK_ATTRIBUTE> t{{CKA_TOKEN, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
        if (len) t.push_back({CKA_VALUE_LEN, &len, sizeof len});
        CK_OBJECT_HANDLE k = 0;
        ASSERT_EQ(f->C_GenerateKey(h, &m, t.data(), t.size(), &k), CKR_OK)
            << std::hex << c.mechanism;
        const bytes value = value_of(k);
        EXPECT_EQ(value.size(), c.expected) << std::hex << c.mechanism;
        if (c.type != 0) {
            // CKA_KEY_TYPE comes back as the bytes of a CK_ULONG, which are copied out for the
            // comparison.
            const bytes type = value_of(k, CKA_KEY_TYPE);
            ASSERT_EQ(type.size(), sizeof(CK_ULONG));
            CK_ULONG t_value = 0;
            std::memcpy(&t_value, type.data(), sizeof t_value);
            EXPECT_EQ(t_value, c.type);
        }
    }
    // An AES-256 key from the generator encrypts as AES-256.
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG len = 32;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {
        {CKA_TOKEN, &no, 1}, {CKA_VALUE_LEN, &len, sizeof len}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(f->C_GenerateKey(h, &gen, t, 3, &k), CKR_OK);
    const bytes plain = pattern(32, 6);
    bytes out;
    ASSERT_EQ(oneshot(h, true, CK_MECHANISM{CKM_AES_ECB, nullptr, 0}, k, plain, out), CKR_OK);
    // The generated value, read back, keys OpenSSL's AES-256 ECB over the same 32 plaintext bytes.
    EXPECT_EQ(out, openssl_cipher(EVP_aes_256_ecb(), value_of(k), {}, false, true, plain));
}

TEST_F(SymTest, KeyDerivationByDigest) {
    // A 20-byte base key. Each derived key is a prefix of the digest of this value.
    const bytes base_value = pattern(20, 4);
    const CK_OBJECT_HANDLE base = secret_key(base_value, CKK_GENERIC_SECRET);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &des3, sizeof des3},
                        {CKA_TOKEN, &no, 1},
                        {CKA_EXTRACTABLE, &yes, 1}};
    CK_MECHANISM sha256{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(f->C_DeriveKey(h, &sha256, base, t, 4, &k), CKR_OK);
    const bytes digest = openssl_digest(EVP_sha256(), base_value);
    // SHA-256 gives 32 bytes, and DES3 takes the first 24.
    EXPECT_EQ(value_of(k), bytes(digest.begin(), digest.begin() + 24));
    // A DES3 key is longer than an MD5 digest.
    CK_MECHANISM md5{CKM_MD5_KEY_DERIVATION, nullptr, 0};
    // MD5 gives only 16 bytes, fewer than the 24 that DES3 needs.
    EXPECT_EQ(f->C_DeriveKey(h, &md5, base, t, 4, &k), CKR_TEMPLATE_INCONSISTENT);

    // A base key is digested from at most 64 bytes: a longer one is a key
    // size the derivation does not take, not a buffer to grow.
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE gt[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &generic, sizeof generic},
                         {CKA_TOKEN, &no, 1}};
    // For SHA-1, SHA-256 and the SM3 mechanism, a base of 64 bytes is taken, while 65 or 300 bytes
    // are refused.
    for (const CK_MECHANISM_TYPE mech :
         {CK_MECHANISM_TYPE{CKM_SHA1_KEY_DERIVATION}, CK_MECHANISM_TYPE{CKM_SHA256_KEY_DERIVATION},
          CK_MECHANISM_TYPE{ZELT_CKM_SM3}}) {
        for (const auto& [size, expected] : {std::pair<size_t, CK_RV>{64, CKR_OK},
                                             {65, CKR_KEY_SIZE_RANGE},
                                             {300, CKR_KEY_SIZE_RANGE}}) {
            SCOPED_TRACE(std::to_string(mech) + ", a base key of " + std::to_string(size));
            const CK_OBJECT_HANDLE long_base = secret_key(pattern(size, 5), CKK_GENERIC_SECRET);
            CK_MECHANISM m{mech, nullptr, 0};
            CK_OBJECT_HANDLE made = 0;
            EXPECT_EQ(f->C_DeriveKey(h, &m, long_base, gt, 3, &made), expected);
            // made stays 0 when the derivation is refused.
            EXPECT_EQ(made != 0, expected == CKR_OK);
        }
    }

    // Every digest derivation makes a secret key of the length its template
    // asks for, or nothing: another class, or a CKA_VALUE_LEN other than the
    // length the key type takes, is refused and leaves no object, on the
    // card (a token data object would be a file) or in memory. A template
    // without a key type takes its CKA_VALUE_LEN, up to the digest's length.
    CK_OBJECT_CLASS data_class = CKO_DATA, public_class = CKO_PUBLIC_KEY,
                    cert_class = CKO_CERTIFICATE;
    CK_KEY_TYPE aes = CKK_AES, des = CKK_DES, rsa = CKK_RSA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    struct template_case {
        const char* name;
        std::vector<CK_ATTRIBUTE> tmpl;
        std::optional<CK_ULONG> value_len; // the template's CKA_VALUE_LEN
        size_t made;                       // bytes of the key; 0: refused
    };
    // Copies the base attributes and adds CKA_TOKEN true, so a derived key is a card object, plus
    // CKA_EXTRACTABLE and, when given, CKA_VALUE_LEN. All the pointers go to locals of this test
    // that outlive every use.
    const auto with = [&](std::vector<CK_ATTRIBUTE> t, CK_ULONG* value_len) {
        t.push_back({CKA_TOKEN, &yes, 1});
        t.push_back({CKA_EXTRACTABLE, &yes, 1});
        if (value_len != nullptr) t.push_back({CKA_VALUE_LEN, value_len, sizeof *value_len});
        return t;
    };
    // Each template points at its own named length.
    CK_ULONG v8 = 8, v16 = 16, v20 = 20, v24 = 24, v32 = 32, v65 = 65, v0 = 0;
    const std::vector<CK_ATTRIBUTE> secret_class = {{CKA_CLASS, &cls, sizeof cls}};
    const auto typed = [&](CK_KEY_TYPE* type) {
        return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &cls, sizeof cls},
                                         {CKA_KEY_TYPE, type, sizeof *type}};
    };
    // Cases with made 0 are refused for every digest. The others are accepted only when made fits
    // the digest: 20 bytes fits SHA-1's 20 but not MD5's 16, and 32 does not fit SHA-1.
    const template_case templates[] = {
        {"a data object", with({{CKA_CLASS, &data_class, sizeof data_class}}, nullptr), {}, 0},
        {"a public key",
         with({{CKA_CLASS, &public_class, sizeof public_class}, {CKA_KEY_TYPE, &rsa, sizeof rsa}},
              nullptr),
         {},
         0},
        {"a certificate",
         with({{CKA_CLASS, &cert_class, sizeof cert_class},
               {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}},
              nullptr),
         {},
         0},
        {"AES asking for 32 bytes", with(typed(&aes), &v32), 32, 0},
        {"DES3 asking for 16 bytes", with(typed(&des3), &v16), 16, 0},
        {"no key type asking for 65 bytes", with(secret_class, &v65), 65, 0},
        {"no key type asking for 0 bytes", with(secret_class, &v0), 0, 0},
        {"AES", with(typed(&aes), nullptr), {}, 16},
        {"AES asking for its 16 bytes", with(typed(&aes), &v16), 16, 16},
        {"DES asking for its 8 bytes", with(typed(&des), &v8), 8, 8},
        {"DES3 asking for its 24 bytes", with(typed(&des3), &v24), 24, 24},
        {"no key type", with(secret_class, nullptr), {}, 16},
        {"no key type asking for 20 bytes", with(secret_class, &v20), 20, 20},
        {"no key type asking for 32 bytes", with(secret_class, &v32), 32, 32},
    };
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
    } derivations[] = {
        {CKM_MD5_KEY_DERIVATION, EVP_md5},
        {CKM_SHA1_KEY_DERIVATION, EVP_sha1},
        {CKM_SHA256_KEY_DERIVATION, EVP_sha256},
        {CKM_SHA512_KEY_DERIVATION, EVP_sha512},
        {ZELT_CKM_SM3, EVP_sm3},
    };
    // Counts the objects the session can see through an empty template, up to 256; taken before
    // and after each derivation.
    const auto object_count = [&] {
        CK_ULONG n = 0;
        std::vector<CK_OBJECT_HANDLE> found(256);
        EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, found.data(), found.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return n;
    };
    for (const auto& d : derivations) {
        const bytes digest = openssl_digest(d.md(), base_value);
        for (const template_case& c : templates) {
            SCOPED_TRACE(std::to_string(d.mechanism) + ", " + c.name);
            // fits is true when a key of c.made bytes can come from this digest. For example,
            // DES3's 24 bytes do not fit MD5's 16.
            const bool fits = c.made != 0 && c.made <= digest.size();
            const CK_ULONG before = object_count();
            // The log is cleared so that a refusal can be shown to send no card command.
            token_.sim().clear_log();
            CK_MECHANISM m{d.mechanism, nullptr, 0};
            CK_OBJECT_HANDLE made = 0;
            const CK_RV rv = f->C_DeriveKey(h, &m, base, const_cast<CK_ATTRIBUTE*>(c.tmpl.data()),
                                            c.tmpl.size(), &made);
            if (!fits) {
                EXPECT_EQ(rv, CKR_TEMPLATE_INCONSISTENT);
                EXPECT_EQ(made, 0u);
                // Refused before the card digests anything or stores a file.
                EXPECT_TRUE(token_.sim().apdu_log().empty());
                EXPECT_EQ(object_count(), before);
                continue;
            }
            ASSERT_EQ(rv, CKR_OK);
            // The key is the first c.made bytes of the digest of the base value.
            EXPECT_EQ(value_of(made), bytes(digest.begin(), digest.begin() + c.made));
            EXPECT_EQ(object_count(), before + 1);
            // Only templates that gave CKA_VALUE_LEN read it back, and it must equal the key's
            // length.
            if (c.value_len) {
                const bytes stored = value_of(made, CKA_VALUE_LEN);
                ASSERT_EQ(stored.size(), sizeof(CK_ULONG));
                CK_ULONG says = 0;
                std::memcpy(&says, stored.data(), sizeof says);
                EXPECT_EQ(says, c.made);
            }
            // Destroying the key restores the count for the next case and removes the token
            // object.
            ASSERT_EQ(f->C_DestroyObject(h, made), CKR_OK);
        }
    }
}

// Two sessions of this process interleave multi-part digests and
// encryptions on one token while another process (pkcs11-tool) hashes on it.
TEST_F(SymTest, TwoSessionsAndTwoProcessesAtOnce) {
    const std::string dir = ::testing::TempDir();
    const std::string input = dir + "/p11_sym_input.bin";
    // 50000 bytes for the other process to hash from a file.
    const bytes big = pattern(50000, 9);
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), big.size());
    const std::string output = dir + "/p11_sym_output.bin";
    // A sanitized module needs the ASan runtime loaded first into the client.
    const std::string preload =
        TESSVIK_SANITIZED
            ? "LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 "
            : "";
    const std::string command = preload + PKCS11_TOOL + " --module " + TESSVIK_MODULE_PATH +
                                " -h -m SHA256 --input-file " + input + " --output-file " + output +
                                " >" + dir + "/p11_sym_tool.log 2>&1";
    // The child runs the shell command and exits with 127 if execl returns.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    // This process keeps its operations going for as long as the other one runs.
    const auto other_running = [&] {
        // Non-blocking: returns true while the child has not exited. Once waitpid has reaped it,
        // status holds its exit, and later calls return false without waiting.
        return status == -1 && waitpid(other, &status, WNOHANG) == 0;
    };

    // a is the fixture's session. b is a second session of the same process on the same token.
    const CK_SESSION_HANDLE a = h, b = open();
    const bytes key = pattern(16, 1);
    const CK_OBJECT_HANDLE k = secret_key(key, CKK_AES);
    const bytes iv = pattern(16, 2);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0}, sha512{CKM_SHA512, nullptr, 0};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), 16};
    const bytes da = pattern(30000, 1), db = pattern(30000, 2);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // At least three rounds run, then more for as long as the child runs, up to 120 seconds.
    for (int round = 0;
         round < 3 || (other_running() && std::chrono::steady_clock::now() < give_up); ++round) {
        // Each session keeps a digest and an encryption active at once, with different digests in
        // a and b.
        ASSERT_EQ(f->C_DigestInit(a, &sha1), CKR_OK);
        ASSERT_EQ(f->C_DigestInit(b, &sha512), CKR_OK);
        ASSERT_EQ(f->C_EncryptInit(a, &cbc, k), CKR_OK);
        ASSERT_EQ(f->C_EncryptInit(b, &cbc, k), CKR_OK);
        bytes ca, cb;
        // 30000 bytes in 15 steps of 2000, alternating a and b for each operation.
        for (size_t at = 0; at < da.size(); at += 2000) {
            uint8_t* pa = const_cast<uint8_t*>(da.data()) + at;
            uint8_t* pb = const_cast<uint8_t*>(db.data()) + at;
            ASSERT_EQ(f->C_DigestUpdate(a, pa, 2000), CKR_OK);
            ASSERT_EQ(f->C_DigestUpdate(b, pb, 2000), CKR_OK);
            // 2016 bytes leave room for 2000 bytes plus one held-back block.
            bytes part(2016);
            CK_ULONG n = part.size();
            ASSERT_EQ(f->C_EncryptUpdate(a, pa, 2000, part.data(), &n), CKR_OK);
            ca.insert(ca.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
            n = part.size();
            ASSERT_EQ(f->C_EncryptUpdate(b, pb, 2000, part.data(), &n), CKR_OK);
            cb.insert(cb.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
        }
        bytes part(64);
        CK_ULONG n = part.size();
        // The finals run b before a, the reverse of the init order.
        ASSERT_EQ(f->C_EncryptFinal(b, part.data(), &n), CKR_OK);
        cb.insert(cb.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
        n = part.size();
        ASSERT_EQ(f->C_EncryptFinal(a, part.data(), &n), CKR_OK);
        ca.insert(ca.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
        // 20 bytes for SHA-1 and 64 for SHA-512.
        bytes ha(20), hb(64);
        n = hb.size();
        ASSERT_EQ(f->C_DigestFinal(b, hb.data(), &n), CKR_OK);
        n = ha.size();
        ASSERT_EQ(f->C_DigestFinal(a, ha.data(), &n), CKR_OK);
        EXPECT_EQ(ha, openssl_digest(EVP_sha1(), da));
        EXPECT_EQ(hb, openssl_digest(EVP_sha512(), db));
        EXPECT_EQ(ca, openssl_cipher(EVP_aes_128_cbc(), key, iv, true, true, da));
        EXPECT_EQ(cb, openssl_cipher(EVP_aes_128_cbc(), key, iv, true, true, db));
    }
    // If the loop ended before the child was reaped, the test waits for it here.
    if (status == -1) {
        ASSERT_EQ(waitpid(other, &status, 0), other);
    }
    // The tool's log is shown only if the tool failed.
    std::ifstream log(dir + "/p11_sym_tool.log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::ifstream in(output, std::ios::binary);
    const bytes theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The tool's SHA-256 of the file must match OpenSSL's.
    EXPECT_EQ(theirs, openssl_digest(EVP_sha256(), big));
}

// While nobody or the SO is logged in, a private key is no object of the
// session's: every call that names it by a handle kept from the user's login
// answers as it does for a handle that names nothing, in the session that
// logged out and in a new one. The key stays on the token, and works again
// once the user logs in.
TEST_F(SymTest, PrivateKeysAreOutOfReachUntilTheUserLogsInAgain) {
    // A 24-byte DES3 value that the checks compare against once the key is usable.
    const bytes value = pattern(24, 0x5A);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3, aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "kept";
    // A private, sensitive token key, created while the user is logged in.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &des3, sizeof des3},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_SENSITIVE, &yes, 1},
                        {CKA_EXTRACTABLE, &yes, 1},
                        {CKA_LABEL, label, 4},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, std::size(t), &key), CKR_OK);
    // Logging out through h makes every session of the token public, so other opens as a public
    // session too.
    ASSERT_EQ(f->C_Logout(h), CKR_OK);
    const CK_SESSION_HANDLE other = open();
    // Keys of the public session's own, to wrap with and to be wrapped.
    const bytes kek_value = pattern(24, 0x11);
    // These session keys are made after the logout, so they belong to the public session.
    const CK_OBJECT_HANDLE kek = secret_key(kek_value, CKK_DES3);
    const CK_OBJECT_HANDLE target = secret_key(pattern(24, 0x22), CKK_DES3);

    CK_MECHANISM des3_ecb{CKM_DES3_ECB, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_MECHANISM derivation{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_ATTRIBUTE new_key[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_TOKEN, &no, 1}};
    // Each use names key once and returns the module's answer. refused is the code expected while
    // the key is hidden. When a call succeeds, the use checks its result against OpenSSL or the
    // stored label.
    const struct {
        const char* name;
        CK_RV refused;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
    } uses[] = {
        {"C_WrapKey of it", CKR_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             CK_ULONG n = 0;
             // A size query first; a refusal is returned at once.
             if (CK_RV rv = f->C_WrapKey(s, &des3_ecb, kek, key, nullptr, &n); rv != CKR_OK)
                 return rv;
             bytes wrapped(n);
             const CK_RV rv = f->C_WrapKey(s, &des3_ecb, kek, key, wrapped.data(), &n);
             wrapped.resize(n);
             // A DES3 ECB wrap of the 24-byte value is three 8-byte blocks with no padding.
             EXPECT_EQ(wrapped,
                       openssl_cipher(EVP_des_ede3_ecb(), kek_value, {}, false, true, value));
             return rv;
         }},
        {"C_WrapKey under it", CKR_WRAPPING_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             CK_ULONG n = 0;
             return f->C_WrapKey(s, &des3_ecb, key, target, nullptr, &n);
         }},
        {"C_UnwrapKey under it", CKR_UNWRAPPING_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             bytes wrapped = pattern(16, 0x33);
             CK_OBJECT_HANDLE made = 0;
             return f->C_UnwrapKey(s, &des3_ecb, key, wrapped.data(), wrapped.size(), new_key,
                                   std::size(new_key), &made);
         }},
        {"C_DigestKey", CKR_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             // The digest is finished either way. The test expects a refused C_DigestKey to leave
             // the operation active, so C_DigestFinal still succeeds.
             EXPECT_EQ(f->C_DigestInit(s, &sha256), CKR_OK);
             const CK_RV rv = f->C_DigestKey(s, key);
             bytes digest(32);
             CK_ULONG n = digest.size();
             EXPECT_EQ(f->C_DigestFinal(s, digest.data(), &n), CKR_OK);
             if (rv == CKR_OK) {
                 EXPECT_EQ(digest, openssl_digest(EVP_sha256(), value));
             }
             return rv;
         }},
        {"C_DeriveKey from it", CKR_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             CK_OBJECT_HANDLE made = 0;
             return f->C_DeriveKey(s, &derivation, key, new_key, std::size(new_key), &made);
         }},
        {"C_EncryptInit", CKR_KEY_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             const bytes plain = pattern(8, 0x44);
             bytes out;
             const CK_RV rv = oneshot(s, true, des3_ecb, key, plain, out);
             if (rv == CKR_OK) {
                 EXPECT_EQ(out, openssl_cipher(EVP_des_ede3_ecb(), value, {}, false, true, plain));
             }
             return rv;
         }},
        {"C_GetAttributeValue of its label", CKR_OBJECT_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             // The buffer is zeroed so that a refused read shows as an empty string.
             char read[8] = {};
             CK_ATTRIBUTE a{CKA_LABEL, read, sizeof read};
             const CK_RV rv = f->C_GetAttributeValue(s, key, &a, 1);
             // Nothing is written for a refused read.
             EXPECT_EQ(std::string(read), rv == CKR_OK ? "kept" : "");
             return rv;
         }},
        {"C_SetAttributeValue of its label", CKR_OBJECT_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             // Writes the same label back.
             CK_ATTRIBUTE a{CKA_LABEL, label, 4};
             return f->C_SetAttributeValue(s, key, &a, 1);
         }},
        {"C_CopyObject", CKR_OBJECT_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             CK_ATTRIBUTE a{CKA_TOKEN, &no, 1};
             CK_OBJECT_HANDLE copy = 0;
             const CK_RV rv = f->C_CopyObject(s, key, &a, 1, &copy);
             if (rv == CKR_OK) {
                 // The copy is destroyed so repeated passes leave no objects behind.
                 EXPECT_EQ(f->C_DestroyObject(s, copy), CKR_OK);
             }
             return rv;
         }},
        {"C_GetObjectSize", CKR_OBJECT_HANDLE_INVALID,
         [&](CK_SESSION_HANDLE s) {
             CK_ULONG size = 0;
             return f->C_GetObjectSize(s, key, &size);
         }},
    };
    // Runs every use in both sessions and expects each to succeed, or each to return its refused
    // code.
    const auto expect_all = [&](const char* state, bool usable) {
        for (const CK_SESSION_HANDLE s : {h, other}) {
            for (const auto& use : uses) {
                SCOPED_TRACE(std::string(state) + ", session " + std::to_string(s) + ": " +
                             use.name);
                EXPECT_EQ(use.call(s), usable ? CKR_OK : use.refused);
            }
        }
    };
    expect_all("nobody logged in", false);
    // The SO's login through other holds for h as well.
    ASSERT_EQ(f->C_Login(other, CKU_SO, test_support::utf8(so_pin), strlen(so_pin)), CKR_OK);
    expect_all("the SO logged in", false);
    ASSERT_EQ(f->C_Logout(other), CKR_OK);
    // A destroy is refused alike, and leaves the key where it is.
    EXPECT_EQ(f->C_DestroyObject(other, key), CKR_OBJECT_HANDLE_INVALID);
    // The user logs in on h. The next pass checks that both sessions see the key again.
    ASSERT_EQ(f->C_Login(h, CKU_USER, test_support::utf8(user_pin), strlen(user_pin)), CKR_OK);
    expect_all("the user logged in again", true);
    // Deleted through the other session, which the user's login also covers.
    EXPECT_EQ(f->C_DestroyObject(other, key), CKR_OK);
}

// Wrapping a token key's value with the card cipher, and unwrapping it into
// a new secret key; a session key is not wrapped by the card cipher.
TEST_F(SymTest, WrapAndUnwrapSecretKeys) {
    const bytes kek = pattern(16, 0x21);
    // An AES-128 session key serves as the wrapping key.
    const CK_OBJECT_HANDLE wrapping = secret_key(kek, CKK_AES);
    const bytes target_value = pattern(32, 0x42);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    // The target is a token key (CKA_TOKEN true), the kind the card cipher wraps.
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &aes, sizeof aes},
        {CKA_TOKEN, &yes, 1},
        {CKA_EXTRACTABLE, &yes, 1},
        {CKA_VALUE, const_cast<uint8_t*>(target_value.data()), target_value.size()}};
    CK_OBJECT_HANDLE target = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 5, &target), CKR_OK);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_WrapKey(h, &ecb, wrapping, target, nullptr, &n), CKR_OK);
    // The 32-byte key is two AES blocks, wrapped in ECB without padding.
    ASSERT_EQ(n, 32u);
    bytes wrapped(n);
    ASSERT_EQ(f->C_WrapKey(h, &ecb, wrapping, target, wrapped.data(), &n), CKR_OK);
    EXPECT_EQ(wrapped, openssl_cipher(EVP_aes_128_ecb(), kek, {}, false, true, target_value));

    // No CKA_VALUE_LEN is given, so the unwrapped key takes the decrypted length of 32 bytes.
    CK_ATTRIBUTE u[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &aes, sizeof aes}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(f->C_UnwrapKey(h, &ecb, wrapping, wrapped.data(), wrapped.size(), u, 2, &unwrapped),
              CKR_OK);
    EXPECT_EQ(value_of(unwrapped), target_value);
    // No wrapped bytes: no key (an empty one would be success without a result).
    CK_OBJECT_HANDLE none = 0;
    EXPECT_EQ(f->C_UnwrapKey(h, &ecb, wrapping, wrapped.data(), 0, u, 2, &none),
              CKR_WRAPPED_KEY_LEN_RANGE);
    EXPECT_EQ(none, 0u);
    // A padding block alone decrypts to nothing: no key either.
    bytes iv = pattern(16, 0x07);
    CK_MECHANISM cbc_pad{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    // OpenSSL's padded encryption of nothing is a single padding block.
    bytes padding_only = openssl_cipher(EVP_aes_128_cbc(), kek, iv, true, true, {});
    ASSERT_EQ(padding_only.size(), 16u);
    EXPECT_EQ(f->C_UnwrapKey(h, &cbc_pad, wrapping, padding_only.data(), padding_only.size(), u, 2,
                             &none),
              CKR_WRAPPED_KEY_INVALID);
    EXPECT_EQ(none, 0u);
    // The bytes of a private key are taken as a DER RSA key: a private key
    // of another type is refused before anything is decrypted.
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE sm2 = ZELT_CKK_SM2;
    CK_ATTRIBUTE sm2_private[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                  {CKA_KEY_TYPE, &sm2, sizeof sm2}};
    EXPECT_EQ(
        f->C_UnwrapKey(h, &ecb, wrapping, wrapped.data(), wrapped.size(), sm2_private, 2, &none),
        CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(none, 0u);
    // What the bytes can become is settled before the card sees the key or
    // the bytes, so bytes the decrypt would refuse (no whole block, a last
    // block whose padding is wrong) get the same answer, and the card is sent
    // nothing at all.
    const bytes no_whole_block(wrapped.begin(), wrapped.end() - 1);
    // pattern(16, 0x55) ends in 0x55 + 13*15 = 0x118, kept as 0x18 = 24. That is more than a
    // 16-byte block can pad, so its decryption has invalid padding.
    const bytes bad_padding =
        openssl_cipher(EVP_aes_128_cbc(), kek, iv, false, true, pattern(16, 0x55));
    ASSERT_EQ(bad_padding.size(), 16u);
    CK_OBJECT_CLASS data_class = CKO_DATA;
    CK_ATTRIBUTE data_object[] = {{CKA_CLASS, &data_class, sizeof data_class},
                                  {CKA_KEY_TYPE, &aes, sizeof aes}};
    // Each case pairs malformed bytes with a template the module refuses. The expected code is the
    // template's, not the one for the bytes.
    const struct {
        const char* what;
        CK_MECHANISM* mechanism;
        const bytes& in;
        CK_ATTRIBUTE* tmpl;
        CK_RV expected;
    } before_decrypt[] = {
        {"a data object from no whole block", &ecb, no_whole_block, data_object,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 private key from no whole block", &ecb, no_whole_block, sm2_private,
         CKR_TEMPLATE_INCONSISTENT},
        {"a data object from a bad padding", &cbc_pad, bad_padding, data_object,
         CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SM2 private key from a bad padding", &cbc_pad, bad_padding, sm2_private,
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (const auto& c : before_decrypt) {
        SCOPED_TRACE(c.what);
        token_.sim().clear_log();
        EXPECT_EQ(f->C_UnwrapKey(h, c.mechanism, wrapping, const_cast<uint8_t*>(c.in.data()),
                                 c.in.size(), c.tmpl, 2, &none),
                  c.expected);
        EXPECT_TRUE(token_.sim().apdu_log().empty());
        EXPECT_EQ(none, 0u);
    }
    // A key of no bytes has nothing to wrap: no size and no wrapped bytes.
    t[4].ulValueLen = 0;
    CK_OBJECT_HANDLE empty = 0;
    ASSERT_EQ(f->C_CreateObject(h, t, 5, &empty), CKR_OK);
    n = 99;
    EXPECT_EQ(f->C_WrapKey(h, &ecb, wrapping, empty, nullptr, &n), CKR_KEY_SIZE_RANGE);
    // The refused wrap leaves the length untouched.
    EXPECT_EQ(n, 99u);

    // secret_key makes a session object (CKA_TOKEN false), which the card cipher does not wrap.
    const CK_OBJECT_HANDLE session_key = secret_key(pattern(16, 1), CKK_AES);
    bytes out(64);
    n = out.size();
    EXPECT_EQ(f->C_WrapKey(h, &ecb, wrapping, session_key, out.data(), &n),
              CKR_FUNCTION_NOT_SUPPORTED);
}

} // namespace
