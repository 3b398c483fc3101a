// The RSA key contexts (raw, PKCS#1 v1.5, hash-then-sign, X9.31) and their
// key-pair generation.
#include <mbedtls/md.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11_container_mgr.h"
#include "pkcs11_key_container.h"
#include "pkcs11_object.h"
#include "pkcs11_rsa.h"
#include "pkcs11_rsa_internal.h"
#include "pkcs11_token.h"
#include "wipe.h"

namespace {

// Caps the bytes buffer_ may hold between init and final when collect is called with limited set:
// 200 bytes held plus a 100-byte update (300 > 256) fails with CKR_DATA_LEN_RANGE. X9.31 without a
// hash collects with no limit.
constexpr uint32_t max_collected = 256; // PKCS#1 and raw contexts collect at most this much
// A private key with this label leaves the public key's label untouched, and the same text goes to
// the container manager as the default name for a new container.
constexpr const char* private_key_default_label = "A private object";

// A streaming digest of mbed TLS chosen by the card's hash identifier.
class rsa_digest {
  public:
    // The mbed TLS context is initialised at construction and freed at destruction, so start can
    // free and reinitialise it at any time; copying is deleted because two objects would free the
    // same context.
    rsa_digest() { mbedtls_md_init(&ctx_); }
    ~rsa_digest() { mbedtls_md_free(&ctx_); }
    rsa_digest(const rsa_digest&) = delete;
    rsa_digest& operator=(const rsa_digest&) = delete;

    // Maps the card hash identifier through digest_by_hash_id to an mbed TLS type; an unknown
    // identifier, a row with MBEDTLS_MD_NONE and a type mbed TLS lacks all give
    // CKR_MECHANISM_INVALID.
    CK_RV start(uint32_t hash_id) {
        const digest_row* d = digest_by_hash_id(hash_id);
        if (d == nullptr || d->md == MBEDTLS_MD_NONE) return CKR_MECHANISM_INVALID;
        const mbedtls_md_info_t* info = mbedtls_md_info_from_type(d->md);
        if (info == nullptr) return CKR_MECHANISM_INVALID;
        // Freeing and reinitialising drops any digest left from an earlier operation, so a second
        // start begins empty; started_ stays false until setup and starts both succeed, so update
        // and finish after a failed start answer CKR_OPERATION_NOT_INITIALIZED.
        mbedtls_md_free(&ctx_);
        mbedtls_md_init(&ctx_);
        started_ = false;
        // Any mbed TLS failure here is reported as CKR_HOST_MEMORY.
        if (mbedtls_md_setup(&ctx_, info, 0) != 0 || mbedtls_md_starts(&ctx_) != 0)
            return CKR_HOST_MEMORY;
        // length_ is what finish reports, e.g. 32 for SHA-256.
        length_ = mbedtls_md_get_size(info);
        started_ = true;
        return CKR_OK;
    }
    CK_RV update(const uint8_t* data, uint32_t len) {
        if (!started_) return CKR_OPERATION_NOT_INITIALIZED;
        // An empty update is accepted even with a null pointer; a null pointer with data is
        // CKR_ARGUMENTS_BAD.
        if (len == 0) return CKR_OK;
        if (data == nullptr) return CKR_ARGUMENTS_BAD;
        return mbedtls_md_update(&ctx_, data, len) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // The digest; the state is spent afterwards.
    CK_RV finish(uint8_t* out, uint32_t& len) {
        if (!started_) return CKR_OPERATION_NOT_INITIALIZED;
        // started_ is cleared before finishing, so the state counts as spent even when
        // mbedtls_md_finish fails; out must hold length_ bytes.
        started_ = false;
        if (mbedtls_md_finish(&ctx_, out) != 0) return CKR_FUNCTION_FAILED;
        len = length_;
        return CKR_OK;
    }

  private:
    mbedtls_md_context_t ctx_;
    uint32_t length_ = 0;
    bool started_ = false;
};

} // namespace

// ---- the context classes ----

namespace {

// What every RSA context shares: the handler and the collected data.
class rsa_ctx : public card_key_ctx {
  public:
    // handler_ is bound to the same token as the base context and buffer_ starts empty; every card
    // operation of the subclasses goes through handler_.
    rsa_ctx(const CK_MECHANISM& m, std::shared_ptr<pkcs11_object> key, pkcs11_token* token)
        : card_key_ctx(m, std::move(key), token), handler_(token) {}

  protected:
    // k is the modulus length in bytes as key_bytes derives it, e.g. a 2048-bit modulus gives 256.
    CK_RV modulus_bytes(uint32_t& k) { return key_bytes(token(), *key(), k); }
    // The start of a sign_final that writes one block of the modulus length k:
    // the context is ready, and the size-query rule answers a null output with
    // the length and a short one with the length and CKR_BUFFER_TOO_SMALL.
    // `done` is set when the returned code is already the step's answer.
    CK_RV signature_output(const uint8_t* sig, uint32_t* sig_len, uint32_t& k, bool& done) {
        done = true;
        // Errors from ready or modulus_bytes leave done set, so callers return them at once.
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        if (CK_RV rv = modulus_bytes(k); rv != CKR_OK) return rv;
        // With k = 256: a null sig sets *sig_len to 256 and returns CKR_OK (a size query, the
        // operation stays active); *sig_len = 128 sets it to 256 and returns CKR_BUFFER_TOO_SMALL;
        // *sig_len >= 256 clears done so the caller goes on to sign.
        if (sig != nullptr && *sig_len >= k) {
            done = false;
            return CKR_OK;
        }
        const CK_RV answer = sig == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
        *sig_len = k;
        return answer;
    }
    // The start of a verify_final: the context is ready and the signature is
    // exactly one block of the modulus length k.
    CK_RV signature_input(uint32_t sig_len, uint32_t& k) {
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        if (CK_RV rv = modulus_bytes(k); rv != CKR_OK) return rv;
        // A signature of another length fails before any card work, e.g. 255 bytes against a
        // 256-byte modulus gives CKR_SIGNATURE_LEN_RANGE.
        return sig_len == k ? CKR_OK : CKR_SIGNATURE_LEN_RANGE;
    }
    // The end of a sign_final that formatted `block` (k bytes) itself: the
    // card's private-key operation, the signature out (sig holds k bytes, as
    // signature_output checked), and the operation ends.
    CK_RV sign_block(std::vector<uint8_t>& block, uint32_t k, uint8_t* sig, uint32_t* sig_len) {
        // The card transforms block in place, so on success block holds the signature; an error
        // returns before finish, leaving the collected data in buffer_.
        if (CK_RV rv = handler_.rsa_private_raw(*key(), k, block.data()); rv != CKR_OK) return rv;
        std::memcpy(sig, block.data(), k);
        *sig_len = k;
        // Clearing before finish leaves the context holding no data once the operation ends.
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV collect(const uint8_t* data, uint32_t len, bool limited) {
        // ready confirms an active operation before anything is appended; limited applies
        // max_collected.
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        if (len == 0) return CKR_OK;
        if (data == nullptr) return CKR_ARGUMENTS_BAD;
        // The sum is taken in 64 bits so a len near the uint32 maximum cannot wrap round and pass
        // the check.
        if (limited && uint64_t{buffer_.unread()} + len > max_collected) return CKR_DATA_LEN_RANGE;
        // A short append is reported as an allocation failure.
        if (buffer_.append(data, len) != len) return CKR_HOST_MEMORY;
        return CKR_OK;
    }
    std::vector<uint8_t> collected() const {
        // Copies the unread bytes out of buffer_ without consuming them, so buffer_ still holds
        // the same data afterwards.
        return std::vector<uint8_t>(buffer_.data(), buffer_.data() + buffer_.unread());
    }

    pkcs11_token_rsa_handler handler_;
    key_ctx_buffer buffer_;
};

} // namespace

// The card makes every RSA key with the exponent F4 = 65537. An application
// that asks for another one (CKA_PUBLIC_EXPONENT in a template, big-endian,
// PKCS#11 v2.20 section 12.1.4) cannot have it, and must not silently get F4.
bool rsa_exponent_is_cards(const pkcs11_object& o) {
    const pkcs11_attribute* e = o.attributes().find(CKA_PUBLIC_EXPONENT);
    // An absent exponent means the card's F4 is what was asked for.
    if (e == nullptr) return true;
    // Leading zero bytes are skipped, so {0x00, 0x01, 0x00, 0x01} matches F4; an empty value
    // leaves 0 bytes and fails, as does {0x03}.
    size_t i = 0;
    while (i < e->value.size() && e->value[i] == 0)
        ++i;
    static constexpr uint8_t f4[] = {0x01, 0x00, 0x01};
    return e->value.size() - i == sizeof f4 && std::equal(f4, f4 + sizeof f4, e->value.begin() + i);
}

namespace {

// Key-pair generation of the PKCS#1 and X9.31 contexts: naming of the pair's
// container, identifier and key spec, then the pair on the card.
CK_RV generate_rsa_pair(pkcs11_token* token, pkcs11_token_rsa_handler& handler, pkcs11_object& pub,
                        pkcs11_object& priv) {
    // Fails before touching either template when there is no token.
    if (token == nullptr) return CKR_GENERAL_ERROR;
    // Both templates are checked, since the exponent may have been given in either.
    if (!rsa_exponent_is_cards(pub) || !rsa_exponent_is_cards(priv))
        return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = key_pair_names_fit(pub, priv); rv != CKR_OK) return rv;
    // key_pair_mirror's result says whether a container name was given; it decides both the label
    // handling below and whether a fresh name is chosen later.
    const bool named = key_pair_mirror(pub, priv, ZELT_CKA_CONTAINER_NAME);
    // Without a container name the pair's container is named by the private
    // key's label, which the public key takes too.
    std::string label;
    if (!named) {
        if (const pkcs11_attribute* l = priv.attributes().find(CKA_LABEL);
            l != nullptr && l->length() != 0) {
            // The label need not end in a NUL, so strnlen stops at the attribute length; a 5-byte
            // label with no NUL becomes a 5-character string.
            const char* p = reinterpret_cast<const char*>(l->value.data());
            label.assign(p, strnlen(p, l->length()));
            // The default label is not copied to the public key.
            if (label != private_key_default_label)
                pub.object_set_attribute(CKA_LABEL, l->value.data(), l->length());
        }
    }

    // Identifier and key spec are shared before the container is chosen, since the fresh name
    // depends on pub.object_key_spec().
    if (CK_RV rv = key_pair_share_id_and_spec(pub, priv); rv != CKR_OK) return rv;

    uint32_t bits = 0;
    // The modulus size is checked before any container name is set; any failure is reported as
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (rsa_modulus_bits(pub, bits) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;

    pkcs11_container_manager& mgr = token->containers();
    // A label that names a container already holding a pair of this key spec
    // would have the card overwrite that pair: the new pair then gets a
    // container of its own.
    if (!named) {
        const std::string fresh = mgr.container_name_for_new_key(
            label, private_key_default_label, container_reuse::without_key_of_spec,
            pub.object_key_spec());
        // The length counts the terminating NUL (size + 1), and key_pair_set gives the same name
        // to both keys.
        key_pair_set(pub, priv, ZELT_CKA_CONTAINER_NAME, fresh.c_str(),
                     static_cast<uint32_t>(fresh.size() + 1));
    }

    // Whether given or chosen, the name is read back from the public key; none there gives
    // ZELT_CKR_CONTAINER_NOT_FOUND.
    const auto name = container_name_of(pub);
    if (!name) return ZELT_CKR_CONTAINER_NOT_FOUND;
    if (CK_RV rv = key_pair_container(*token, *name); rv != CKR_OK) return rv;
    // The handler generates on the card and writes modulus and exponent into both templates.
    return handler.rsa_generate_pair(name->c_str(), pub, priv);
}

// CKM_RSA_PKCS (and its key-pair generation).
class rsa_pkcs_ctx : public rsa_ctx {
  public:
    using rsa_ctx::rsa_ctx;

    // Encryption and verification need a public key, decryption and signing a private one; begin
    // also empties buffer_.
    CK_RV encrypt_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV decrypt_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        return encrypt_with(data, len, out, out_len);
    }
    CK_RV decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        const CK_RV rv = decrypt_with(data, len, out, out_len);
        // The operation ends only on a real decryption, not on a size query with null out or on an
        // error.
        if (rv == CKR_OK && out != nullptr) finish();
        return rv;
    }
    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV sign_update(const uint8_t* data, uint32_t len) override {
        // The data is kept, not hashed: the card applies the padding at final, and more than
        // max_collected bytes in all is refused.
        return collect(data, len, true);
    }
    CK_RV verify_update(const uint8_t* data, uint32_t len) override {
        return collect(data, len, true);
    }
    CK_RV sign_final(uint8_t* sig, uint32_t* sig_len) override {
        uint32_t k = 0;
        bool done = true;
        if (CK_RV rv = signature_output(sig, sig_len, k, done); done) return rv;
        const std::vector<uint8_t> data = collected();
        // The whole collected data goes to the card with rsa_hash_none, so no DigestInfo is built;
        // the handler refuses more than k - 11 bytes.
        if (CK_RV rv = handler_.rsa_sign(*key(), rsa_hash_none, data.data(),
                                         static_cast<uint32_t>(data.size()), sig, sig_len);
            rv != CKR_OK)
            return rv;
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV verify_final(const uint8_t* sig, uint32_t sig_len) override {
        uint32_t k = 0;
        if (CK_RV rv = signature_input(sig_len, k); rv != CKR_OK) return rv;
        const std::vector<uint8_t> data = collected();
        // On a failed verification the collected data stays in buffer_ and the operation is not
        // finished.
        if (CK_RV rv = handler_.rsa_verify(*key(), rsa_hash_none, data.data(),
                                           static_cast<uint32_t>(data.size()), sig, sig_len);
            rv != CKR_OK)
            return rv;
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override {
        return generate_rsa_pair(token(), handler_, pub, priv);
    }
    CK_RV wrap_key(pkcs11_object& to_wrap, uint8_t* out, uint32_t* out_len) override {
        if (CK_RV rv = key_of_class(CKO_PUBLIC_KEY); rv != CKR_OK) return rv;
        // The handler encrypts the wrapped key's value with this public key and refuses values
        // over 64 bytes.
        return handler_.rsa_wrap(*key(), to_wrap, out, out_len);
    }
    CK_RV unwrap_key(const uint8_t* wrapped, uint32_t len, pkcs11_object& new_key) override {
        if (CK_RV rv = key_of_class(CKO_PRIVATE_KEY); rv != CKR_OK) return rv;
        // The callback decrypts the wrapped bytes with the same length rules as decrypt.
        return unwrap_into(new_key, len, [&](uint8_t* out, uint32_t* out_len) {
            return decrypt_with(wrapped, len, out, out_len);
        });
    }

  private:
    CK_RV begin(uint32_t object_class) {
        if (CK_RV rv = key_of_class(object_class); rv != CKR_OK) return rv;
        buffer_.clear();
        start();
        return CKR_OK;
    }
    CK_RV encrypt_with(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) {
        uint32_t k = 0;
        if (CK_RV rv = modulus_bytes(k); rv != CKR_OK) return rv;
        // PKCS#1 v1.5 padding takes 11 bytes of the block, so a 128-byte modulus encrypts at most
        // 117 bytes.
        if (len > k - 11) return CKR_DATA_LEN_RANGE;
        if (len != 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
        // A null out is a size query: it reports k and leaves the operation active.
        if (out == nullptr) {
            *out_len = k;
            return CKR_OK;
        }
        if (*out_len < k) {
            *out_len = k;
            return CKR_BUFFER_TOO_SMALL;
        }
        const CK_RV rv = handler_.rsa_encrypt(*key(), len, data, out_len, out);
        // Only a successful encryption ends the operation; after CKR_BUFFER_TOO_SMALL the caller
        // can retry with a larger buffer.
        if (rv == CKR_OK) finish();
        return rv;
    }
    // A buffer shorter than the modulus is answered with the modulus length
    // and CKR_DATA_LEN_RANGE.
    CK_RV decrypt_with(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) {
        uint32_t k = 0;
        if (CK_RV rv = modulus_bytes(k); rv != CKR_OK) return rv;
        // The ciphertext must be exactly one modulus long, e.g. 256 bytes for a 2048-bit key.
        if (len != k) return CKR_DATA_LEN_RANGE;
        if (data == nullptr) return CKR_ARGUMENTS_BAD;
        if (out == nullptr) {
            *out_len = k;
            return CKR_OK;
        }
        if (*out_len < k) {
            *out_len = k;
            return CKR_DATA_LEN_RANGE;
        }
        return handler_.rsa_decrypt(*key(), len, data, out_len, out);
    }
};

// CKM_RSA_X_509: raw RSA, no key class check at sign and verify init.
class rsa_raw_ctx : public rsa_ctx {
  public:
    using rsa_ctx::rsa_ctx;

    // Encryption and decryption start without emptying buffer_, since raw never reads it.
    CK_RV encrypt_init() override { return begin_of(CKO_PUBLIC_KEY); }
    CK_RV decrypt_init() override { return begin_of(CKO_PRIVATE_KEY); }
    CK_RV encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        // Both directions go through raw; private_op picks the card's private or public operation.
        return raw(data, len, out, out_len, false);
    }
    CK_RV decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        return raw(data, len, out, out_len, true);
    }
    // key_check replaces the class check, so any key it accepts can start a raw sign or verify.
    CK_RV sign_init() override { return begin_any(); }
    CK_RV verify_init() override { return begin_any(); }
    CK_RV sign_update(const uint8_t* data, uint32_t len) override {
        return collect(data, len, true);
    }
    CK_RV verify_update(const uint8_t* data, uint32_t len) override {
        return collect(data, len, true);
    }
    CK_RV sign_final(uint8_t* sig, uint32_t* sig_len) override {
        uint32_t k = 0;
        bool done = true;
        if (CK_RV rv = signature_output(sig, sig_len, k, done); done) return rv;
        // Nothing is padded: the collected data must be exactly one block, e.g. 256 bytes for a
        // 2048-bit key, or CKR_SIGNATURE_LEN_RANGE.
        if (buffer_.unread() != k) return CKR_SIGNATURE_LEN_RANGE;
        std::vector<uint8_t> block = collected();
        return sign_block(block, k, sig, sig_len);
    }
    CK_RV verify_final(const uint8_t* sig, uint32_t sig_len) override {
        uint32_t k = 0;
        if (CK_RV rv = signature_input(sig_len, k); rv != CKR_OK) return rv;
        if (buffer_.unread() != k) return CKR_SIGNATURE_LEN_RANGE;
        // The signature is copied, because the public operation works in place and sig is const.
        std::vector<uint8_t> block(sig, sig + k);
        if (CK_RV rv = handler_.rsa_public_raw(*key(), k, block.data()); rv != CKR_OK) return rv;
        // The recovered block must equal the collected data byte for byte; a mismatch discards the
        // collected data.
        if (std::memcmp(block.data(), buffer_.data(), k) != 0) {
            buffer_.clear();
            return CKR_SIGNATURE_INVALID;
        }
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV generate_key_pair(pkcs11_object&, pkcs11_object&) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV wrap_key(pkcs11_object&, uint8_t*, uint32_t*) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV unwrap_key(const uint8_t*, uint32_t, pkcs11_object&) override {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }

  private:
    CK_RV begin_of(uint32_t object_class) {
        if (CK_RV rv = key_of_class(object_class); rv != CKR_OK) return rv;
        start();
        return CKR_OK;
    }
    CK_RV begin_any() {
        if (CK_RV rv = key_check(); rv != CKR_OK) return rv;
        buffer_.clear();
        start();
        return CKR_OK;
    }
    CK_RV raw(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len, bool private_op) {
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        uint32_t k = 0;
        if (CK_RV rv = modulus_bytes(k); rv != CKR_OK) return rv;
        // Raw RSA takes exactly one block; a wrong length and a null data pointer both give
        // CKR_DATA_LEN_RANGE.
        if (len != k || data == nullptr) return CKR_DATA_LEN_RANGE;
        if (out == nullptr) {
            *out_len = k;
            return CKR_OK;
        }
        if (*out_len < k) {
            *out_len = k;
            // A short buffer is CKR_DATA_LEN_RANGE for decryption, as in decrypt_with of
            // rsa_pkcs_ctx, and CKR_BUFFER_TOO_SMALL for encryption.
            return private_op ? CKR_DATA_LEN_RANGE : CKR_BUFFER_TOO_SMALL;
        }
        // A decryption's result, or what an encryption is given: often a key
        // that the caller wraps or unwraps itself.
        secret_bytes block(data, data + k);
        // The handler works in place on block, so the caller's data is untouched and out is
        // written only after success.
        const CK_RV rv = private_op ? handler_.rsa_private_raw(*key(), k, block.data())
                                    : handler_.rsa_public_raw(*key(), k, block.data());
        if (rv != CKR_OK) return rv;
        std::memcpy(out, block.data(), k);
        *out_len = k;
        finish();
        return CKR_OK;
    }
};

// Hash-then-sign with PKCS#1 v1.5: MD5 and the SHA family. The card builds
// the DigestInfo from the hash identifier.
class hash_rsa_pkcs_ctx : public rsa_ctx {
  public:
    // hash_id_ is the card's hash identifier for the mechanism; it picks both the host digest and
    // the DigestInfo the card builds.
    hash_rsa_pkcs_ctx(const CK_MECHANISM& m, std::shared_ptr<pkcs11_object> key,
                      pkcs11_token* token, uint32_t hash_id)
        : rsa_ctx(m, std::move(key), token), hash_id_(hash_id) {}

    // Encryption only checks for a public key and starts; no digest is begun.
    CK_RV encrypt_init() override {
        if (CK_RV rv = key_of_class(CKO_PUBLIC_KEY); rv != CKR_OK) return rv;
        start();
        return CKR_OK;
    }
    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    // Update data is hashed on the host as it arrives, so nothing is collected or limited.
    CK_RV sign_update(const uint8_t* data, uint32_t len) override { return feed(data, len); }
    CK_RV verify_update(const uint8_t* data, uint32_t len) override { return feed(data, len); }
    CK_RV sign_final(uint8_t* sig, uint32_t* sig_len) override {
        uint32_t k = 0;
        bool done = true;
        if (CK_RV rv = signature_output(sig, sig_len, k, done); done) return rv;
        uint8_t digest[64];
        uint32_t n = 0;
        // finish writes n digest bytes; only the digest and hash_id_ go to the card, which builds
        // the DigestInfo and signs.
        if (CK_RV rv = hash_.finish(digest, n); rv != CKR_OK) return rv;
        const CK_RV rv = handler_.rsa_sign(*key(), hash_id_, digest, n, sig, sig_len);
        // The digest is already spent here, so after a card error a repeated sign_final gets
        // CKR_OPERATION_NOT_INITIALIZED from rsa_digest.
        if (rv != CKR_OK) return rv;
        finish();
        return CKR_OK;
    }
    CK_RV verify_final(const uint8_t* sig, uint32_t sig_len) override {
        uint32_t k = 0;
        if (CK_RV rv = signature_input(sig_len, k); rv != CKR_OK) return rv;
        uint8_t digest[64];
        uint32_t n = 0;
        if (CK_RV rv = hash_.finish(digest, n); rv != CKR_OK) return rv;
        const CK_RV rv = handler_.rsa_verify(*key(), hash_id_, digest, n, sig, sig_len);
        if (rv != CKR_OK) return rv;
        finish();
        return CKR_OK;
    }

  private:
    CK_RV begin(uint32_t object_class) {
        if (CK_RV rv = key_of_class(object_class); rv != CKR_OK) return rv;
        // The digest starts before the operation is marked started, so an unknown hash fails the
        // init with CKR_MECHANISM_INVALID.
        if (CK_RV rv = hash_.start(hash_id_); rv != CKR_OK) return rv;
        buffer_.clear();
        start();
        return CKR_OK;
    }
    CK_RV feed(const uint8_t* data, uint32_t len) {
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        return hash_.update(data, len);
    }

    uint32_t hash_id_;
    rsa_digest hash_;
};

// ANSI X9.31 signatures: the block is formatted here, signed with the raw
// private operation; with a hash, the data is hashed first and the block
// carries the hash's identifier.
class rsa_x931_ctx : public rsa_ctx {
  public:
    rsa_x931_ctx(const CK_MECHANISM& m, std::shared_ptr<pkcs11_object> key, pkcs11_token* token,
                 uint32_t hash_id)
        : rsa_ctx(m, std::move(key), token), hash_id_(hash_id) {}

    // Encryption and decryption only check the key class and start; they begin no digest and clear
    // no data.
    CK_RV encrypt_init() override { return plain_begin(CKO_PUBLIC_KEY); }
    CK_RV decrypt_init() override { return plain_begin(CKO_PRIVATE_KEY); }
    CK_RV sign_init() override { return begin(CKO_PRIVATE_KEY); }
    CK_RV verify_init() override { return begin(CKO_PUBLIC_KEY); }
    CK_RV sign_update(const uint8_t* data, uint32_t len) override { return feed(data, len); }
    CK_RV verify_update(const uint8_t* data, uint32_t len) override { return feed(data, len); }
    CK_RV sign_final(uint8_t* sig, uint32_t* sig_len) override {
        uint32_t k = 0;
        bool done = true;
        if (CK_RV rv = signature_output(sig, sig_len, k, done); done) return rv;
        std::vector<uint8_t> input;
        if (CK_RV rv = payload(input); rv != CKR_OK) return rv;
        // The k-byte block is formatted by x931_format from the payload and hash_id_, then signed
        // with the raw private operation.
        std::vector<uint8_t> block(k);
        if (CK_RV rv = x931_format(block.data(), k, input.data(),
                                   static_cast<uint32_t>(input.size()), hash_id_);
            rv != CKR_OK)
            return rv;
        return sign_block(block, k, sig, sig_len);
    }
    CK_RV verify_final(const uint8_t* sig, uint32_t sig_len) override {
        uint32_t k = 0;
        if (CK_RV rv = signature_input(sig_len, k); rv != CKR_OK) return rv;
        std::vector<uint8_t> block(sig, sig + k);
        // The public operation runs on a copy of the signature; any format failure of the
        // recovered block is reported as CKR_SIGNATURE_INVALID.
        if (CK_RV rv = handler_.rsa_public_raw(*key(), k, block.data()); rv != CKR_OK) return rv;
        uint32_t offset = 0;
        uint32_t length = 0;
        // offset and length mark the bytes of the block that must equal the payload followed by
        // any trailer.
        if (x931_check(block.data(), k, offset, length) != CKR_OK) return CKR_SIGNATURE_INVALID;
        std::vector<uint8_t> expected;
        if (CK_RV rv = payload(expected); rv != CKR_OK) return rv;
        bool present = false;
        // x931_trailer reports through present whether hash_id_ has a trailer byte; if so it is
        // appended, e.g. a 32-byte digest gives 33 expected bytes.
        const uint8_t trailer = static_cast<uint8_t>(x931_trailer(hash_id_, present));
        if (present) expected.push_back(trailer);
        if (length != expected.size() ||
            std::memcmp(block.data() + offset, expected.data(), length) != 0)
            return CKR_SIGNATURE_INVALID;
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV generate_key_pair(pkcs11_object& pub, pkcs11_object& priv) override {
        return generate_rsa_pair(token(), handler_, pub, priv);
    }

  private:
    // rsa_hash_none marks the X9.31 mechanism without a digest.
    bool hashed() const { return hash_id_ != rsa_hash_none; }
    CK_RV plain_begin(uint32_t object_class) {
        if (CK_RV rv = key_of_class(object_class); rv != CKR_OK) return rv;
        start();
        return CKR_OK;
    }
    CK_RV begin(uint32_t object_class) {
        if (CK_RV rv = key_of_class(object_class); rv != CKR_OK) return rv;
        if (hashed()) {
            if (CK_RV rv = hash_.start(hash_id_); rv != CKR_OK) return rv;
        }
        buffer_.clear();
        start();
        return CKR_OK;
    }
    CK_RV feed(const uint8_t* data, uint32_t len) {
        // Without a hash the data is collected with no max_collected limit.
        if (!hashed()) return collect(data, len, false);
        if (CK_RV rv = ready(); rv != CKR_OK) return rv;
        return hash_.update(data, len);
    }
    // What goes into the block: the collected data, or the digest.
    CK_RV payload(std::vector<uint8_t>& out) {
        // Without a hash the collected data is copied and buffer_ is left for the caller to clear;
        // with one the digest is finished, so payload works once per operation.
        if (!hashed()) {
            out = collected();
            return CKR_OK;
        }
        uint8_t digest[64];
        uint32_t n = 0;
        if (CK_RV rv = hash_.finish(digest, n); rv != CKR_OK) return rv;
        out.assign(digest, digest + n);
        return CKR_OK;
    }

    uint32_t hash_id_;
    rsa_digest hash_;
};

// The card hash identifier of the mechanism's row (rsa_hash_none without a digest).
uint32_t hash_id_for(const CK_MECHANISM& m) {
    const mechanism_row* row = mechanism_find(m.mechanism);
    // A mechanism that mechanism_find does not know gives rsa_hash_none.
    return row != nullptr ? digest_info(row->digest).hash_id : rsa_hash_none;
}

} // namespace

std::unique_ptr<pkcs11_key_ctx> make_rsa_pkcs_ctx(const CK_MECHANISM& m,
                                                  std::shared_ptr<pkcs11_object> key,
                                                  pkcs11_token* token, uint8_t) {
    // Each factory builds one context class; the hashed ones take their hash identifier from
    // hash_id_for at creation.
    return std::make_unique<rsa_pkcs_ctx>(m, std::move(key), token);
}
std::unique_ptr<pkcs11_key_ctx> make_rsa_raw_ctx(const CK_MECHANISM& m,
                                                 std::shared_ptr<pkcs11_object> key,
                                                 pkcs11_token* token, uint8_t) {
    return std::make_unique<rsa_raw_ctx>(m, std::move(key), token);
}
std::unique_ptr<pkcs11_key_ctx> make_hash_rsa_pkcs_ctx(const CK_MECHANISM& m,
                                                       std::shared_ptr<pkcs11_object> key,
                                                       pkcs11_token* token, uint8_t) {
    return std::make_unique<hash_rsa_pkcs_ctx>(m, std::move(key), token, hash_id_for(m));
}
std::unique_ptr<pkcs11_key_ctx> make_rsa_x931_ctx(const CK_MECHANISM& m,
                                                  std::shared_ptr<pkcs11_object> key,
                                                  pkcs11_token* token, uint8_t) {
    return std::make_unique<rsa_x931_ctx>(m, std::move(key), token, hash_id_for(m));
}
