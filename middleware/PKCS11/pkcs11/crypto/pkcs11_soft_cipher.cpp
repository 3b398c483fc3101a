/*
 * Software RC2, DES3 and RC4 ciphers for PKCS#11 key contexts, built on the base key context,
 * mbedTLS DES and the rc2/rc4 helpers. soft_cipher_ctx holds the direction and an "updated" flag.
 * Its init runs key_check, then the subclass setup, then start(), and the final or one-shot steps
 * call finish() to end the operation. soft_block_ctx buffers input in a key_ctx_buffer and feeds
 * whole 8-byte blocks to its subclass's process_block, with no padding; the RC2 and DES3 classes
 * keep their key schedule and CBC chain for it. soft_rc4_ctx transforms bytes directly with its
 * stream state, and key generation fills CKA_VALUE with random bytes from the card.
 */
#include "pkcs11_soft_cipher.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

#include "gm_api.h"
#include "pkcs11_object.h"
#include "pkcs11_rsa.h"
#include "pkcs11_token.h"
#include "rc2.h"
#include "wipe.h"

namespace {

// Cipher block size in bytes for RC2 and DES3; the masks of the form ~(block - 1) below need it to
// be a power of two.
constexpr uint32_t block = 8;
// Upper bound in bytes on any key value used or generated here.
constexpr uint32_t max_key_value = 256;

// The key object's CKA_VALUE. Absent: CKR_ATTRIBUTE_TYPE_INVALID; empty or
// over 256 bytes: CKR_KEY_SIZE_RANGE (no cipher here runs with such a key;
// the init of a wrap answers it too, where CKR_BUFFER_TOO_SMALL would ask the
// caller for more room).
CK_RV key_value(const pkcs11_object* key, const pkcs11_attribute*& value) {
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    value = key->attributes().find(CKA_VALUE);
    if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (value->length() > max_key_value || value->length() == 0) return CKR_KEY_SIZE_RANGE;
    return CKR_OK;
}

// The context shared by the three classes: direction, the rule that a
// one-shot step does not finish a multi-part operation, and key generation.
class soft_cipher_ctx : public pkcs11_key_ctx {
  public:
    using pkcs11_key_ctx::pkcs11_key_ctx;

    CK_RV encrypt_init() override { return init(true); }
    CK_RV decrypt_init() override { return init(false); }

    // CKA_VALUE_LEN random bytes from the card become the new key's CKA_VALUE.
    CK_RV generate_key() override {
        // Generation needs the template object to write into and the token to draw random bytes
        // from.
        if (key() == nullptr || token() == nullptr) return CKR_GENERAL_ERROR;
        const pkcs11_attribute* len = key()->attributes().find(CKA_VALUE_LEN);
        if (len == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
        // as_u32 yields a 32-bit value, so a CKA_VALUE_LEN wider than four bytes is refused before
        // it is read.
        if (len->length() > 4) return CKR_BUFFER_TOO_SMALL;
        const uint32_t n = len->as_u32();
        // Example: a CKA_VALUE_LEN of 16 passes for every class here; 20 passes for RC2 and RC4
        // but fails for DES3, whose key_length_allowed takes only 16 or 24.
        if (n == 0 || n > max_key_value || !key_length_allowed(n)) return CKR_KEY_SIZE_RANGE;
        std::vector<uint8_t> bytes(n);
        // The random bytes are wiped on every return, including the early return on a device
        // error.
        const wipe_scope wipe_bytes(bytes.data(), bytes.size());
        // On failure the device's SAR code is returned unchanged as the CK_RV.
        if (const uint32_t rv = SKF_GenRandom(token()->device_handle(), bytes.data(), n);
            rv != SAR_OK)
            return rv;
        key()->object_set_attribute(CKA_VALUE, bytes.data(), n);
        return CKR_OK;
    }

  protected:
    // Checks the mechanism and its parameter for the subclass and loads the key; a non-OK result
    // aborts init.
    virtual CK_RV setup() = 0;
    // Hook for generate_key: by default any length from 1 to 256 is accepted.
    virtual bool key_length_allowed(uint32_t) const { return true; }

    // Order is key_check, then setup, then the flags and start(); a failure in either check leaves
    // the previous direction and flags untouched.
    CK_RV init(bool encrypt) {
        if (CK_RV rv = key_check(); rv != CKR_OK) return rv;
        if (CK_RV rv = setup(); rv != CKR_OK) return rv;
        encrypting_ = encrypt;
        // A new operation has taken no updates, so one-shot calls are allowed again.
        updated_ = false;
        start();
        return CKR_OK;
    }
    // Active, and initialised for this direction (encryption and decryption
    // share the session's cipher slot).
    CK_RV ready(bool encrypt) const {
        if (CK_RV rv = check_active(); rv != CKR_OK) return rv;
        // A decrypt call on an operation initialised for encryption, or the reverse, is refused
        // rather than run in the wrong direction.
        return encrypt == encrypting_ ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_RV ready_one_shot(bool encrypt) const {
        if (CK_RV rv = ready(encrypt); rv != CKR_OK) return rv;
        // A one-shot step cannot end an operation that has taken updates.
        return updated_ ? CKR_OPERATION_ACTIVE : CKR_OK;
    }

    // Direction fixed by the last successful init; ready compares each call against it.
    bool encrypting_ = true;
    // Set by a successful update that produced output; after that, ready_one_shot refuses encrypt
    // and decrypt.
    bool updated_ = false;
};

// RC2 and DES3: whole 8-byte blocks, a partial block kept for the next update.
class soft_block_ctx : public soft_cipher_ctx {
  public:
    using soft_cipher_ctx::soft_cipher_ctx;

    CK_RV encrypt_update(const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len) override {
        return update_step(true, data, len, out, out_len);
    }
    CK_RV decrypt_update(const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len) override {
        return update_step(false, data, len, out, out_len);
    }
    CK_RV encrypt_final(uint8_t* out, uint32_t* out_len) override {
        return final_step(true, out, out_len);
    }
    CK_RV decrypt_final(uint8_t* out, uint32_t* out_len) override {
        return final_step(false, out, out_len);
    }

    // Encryption asks for room for one block more than the whole blocks of
    // the input.
    CK_RV encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        if (CK_RV rv = ready_one_shot(true); rv != CKR_OK) return rv;
        // Whole blocks of len plus one more block. A len of 16 gives 16 + 8 = 24, and a len of 13
        // gives 8 + 8 = 16. A size query for 13 answers 16, but one_shot refuses a real call with
        // 13 bytes.
        const uint64_t required = (uint64_t{len} & ~uint64_t{block - 1}) + block;
        return one_shot(true, required, data, len, out, out_len);
    }
    CK_RV decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        if (CK_RV rv = ready_one_shot(false); rv != CKR_OK) return rv;
        // Decryption output is never longer than its input, so the input length is the room asked
        // for.
        return one_shot(false, len, data, len, out, out_len);
    }

  protected:
    // One block in place-safe form (in and out may be the same).
    virtual CK_RV process_block(const uint8_t* in, uint8_t* out, bool encrypt) = 0;

    // Drops any partial block left over; setup ends with this, so each init starts with an empty
    // buffer.
    CK_RV clear_buffer() {
        buffer_.clear();
        return CKR_OK;
    }

  private:
    CK_RV update_step(bool encrypt, const uint8_t* data, uint32_t len, uint8_t* out,
                      uint32_t* out_len) {
        if (CK_RV rv = ready(encrypt); rv != CKR_OK) return rv;
        // The key is checked again on every update, not only at init.
        if (CK_RV rv = key_check(); rv != CKR_OK) return rv;
        if (len != 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
        CK_RV rv = process(encrypt, data, len, out, out_len);
        // Only an update that produced output marks the operation; a size query with a null out
        // still leaves one-shot calls possible.
        if (rv == CKR_OK && out != nullptr) updated_ = true;
        return rv;
    }
    // Size query: the whole blocks that the data completes, nothing kept.
    // A buffer shorter than that: the length and CKR_BUFFER_TOO_SMALL, nothing
    // consumed.
    CK_RV process(bool encrypt, const uint8_t* data, uint32_t len, uint8_t* out,
                  uint32_t* out_len) {
        // The sum is 64-bit, so the unread bytes plus a len near 4 GiB cannot wrap.
        const uint64_t total = uint64_t{buffer_.unread()} + len;
        // Rounded down to whole blocks. For example, 5 buffered bytes plus 12 new ones make 17, so
        // 16 bytes come out and 1 stays buffered.
        const uint64_t produce = total & ~uint64_t{block - 1};
        // The count must fit the uint32_t out_len that reports it.
        if (produce > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
        if (out == nullptr) {
            *out_len = static_cast<uint32_t>(produce);
            return CKR_OK;
        }
        if (*out_len < produce) {
            *out_len = static_cast<uint32_t>(produce);
            return CKR_BUFFER_TOO_SMALL;
        }
        // Input is appended only after the output room is confirmed, so a too-small buffer leaves
        // the buffer unchanged for the retry.
        if (len != 0 && buffer_.append(data, len) != len) return CKR_HOST_MEMORY;
        // In a wrap, a block of the key's value.
        uint8_t in[block];
        const wipe_scope wipe_in(in, sizeof in);
        // Each pass takes one block from the buffer, so only a remainder shorter than one block is
        // left afterwards.
        for (uint64_t at = 0; at < produce; at += block) {
            buffer_.take(in, block);
            if (CK_RV rv = process_block(in, out + at, encrypt); rv != CKR_OK) return rv;
        }
        *out_len = static_cast<uint32_t>(produce);
        return CKR_OK;
    }
    CK_RV final_step(bool encrypt, uint8_t* out, uint32_t* out_len) {
        if (CK_RV rv = ready(encrypt); rv != CKR_OK) return rv;
        const uint32_t rest = buffer_.unread();
        // Without padding, the data must have been whole blocks.
        if (rest % block != 0) return CKR_DATA_LEN_RANGE;
        *out_len = 0;
        // A size query reports zero and leaves the operation running.
        if (out == nullptr) return CKR_OK;
        // Buffered data is dropped and the operation ended only on a real final call.
        buffer_.clear();
        finish();
        return CKR_OK;
    }
    CK_RV one_shot(bool encrypt, uint64_t required, const uint8_t* data, uint32_t len, uint8_t* out,
                   uint32_t* out_len) {
        if (required > 0xFFFFFFFFu) return CKR_DATA_LEN_RANGE;
        if (out == nullptr) {
            *out_len = static_cast<uint32_t>(required);
            return CKR_OK;
        }
        if (*out_len < required) {
            *out_len = static_cast<uint32_t>(required);
            return CKR_BUFFER_TOO_SMALL;
        }
        // This check comes after the size answer, so a size query for a partial block still
        // reports a length.
        if (len % block != 0) return CKR_DATA_LEN_RANGE;
        if (len != 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
        if (CK_RV rv = key_check(); rv != CKR_OK) return rv;
        // process gets the caller's room and writes back the count it produced, which becomes
        // out_len.
        uint32_t produced = *out_len;
        if (CK_RV rv = process(encrypt, data, len, out, &produced); rv != CKR_OK) return rv;
        // len is whole blocks and no update has run, so nothing should remain; clearing keeps the
        // buffer empty either way.
        buffer_.clear();
        *out_len = produced;
        finish();
        return CKR_OK;
    }

  protected:
    key_ctx_buffer buffer_;
};

// CKM_RC2_ECB, CKM_RC2_CBC (and CKM_RC2_KEY_GEN).
class soft_rc2_ctx : public soft_block_ctx {
  public:
    using soft_block_ctx::soft_block_ctx;
    // The schedule gives the key back (with the default effective bits it
    // holds the key's bytes as they are).
    ~soft_rc2_ctx() override {
        // The expanded key and the CBC chain value are both cleared on destruction.
        mbedtls_platform_zeroize(&schedule_, sizeof schedule_);
        mbedtls_platform_zeroize(chain_, sizeof chain_);
    }

  protected:
    CK_RV setup() override {
        const pkcs11_attribute* value = nullptr;
        if (CK_RV rv = key_value(key(), value); rv != CKR_OK) return rv;
        // Schedule and chain are reset on every init, so no state carries over from an earlier
        // operation.
        schedule_ = {};
        std::memset(chain_, 0, sizeof chain_);
        uint64_t bits = 0;
        const std::vector<uint8_t>& p = parameter();
        switch (mechanism_type()) {
        case CKM_RC2_ECB:
            // CK_RC2_PARAMS: the effective bits as a CK_ULONG.
            if (!p.empty()) {
                // A parameter must be exactly the structure's size; an empty one leaves bits at 0.
                if (p.size() != sizeof(CK_RC2_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
                CK_RC2_PARAMS b = 0;
                std::memcpy(&b, p.data(), sizeof b);
                bits = b;
            }
            cbc_ = false;
            break;
        case CKM_RC2_CBC:
            // CK_RC2_CBC_PARAMS in the host's layout: effective bits, then the IV.
            if (!p.empty()) {
                if (p.size() != sizeof(CK_RC2_CBC_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
                CK_RC2_CBC_PARAMS cbc{};
                std::memcpy(&cbc, p.data(), sizeof cbc);
                bits = cbc.ulEffectiveBits;
                // The IV seeds the chain; with no parameter the chain keeps the value set by the
                // memset above.
                std::memcpy(chain_, cbc.iv, sizeof chain_);
            }
            cbc_ = true;
            break;
        default:
            return CKR_MECHANISM_INVALID;
        }
        // Effective bits above rc2_max_effective_bits are clamped, not refused; 0 is passed on as
        // it is.
        if (bits > rc2_max_effective_bits) bits = rc2_max_effective_bits;
        // The key length comes from CKA_VALUE, which key_value has limited to 1 to 256 bytes.
        rc2_key_expand(schedule_, value->length(), value->value.data(),
                       static_cast<uint32_t>(bits));
        // Returns CKR_OK after emptying the block buffer.
        return clear_buffer();
    }
    CK_RV process_block(const uint8_t* in, uint8_t* out, bool encrypt) override {
        // In CBC mode the helper runs over exactly one block, with chain_ carried from block to
        // block.
        if (cbc_)
            rc2_cbc_encrypt(in, out, block, schedule_, chain_, encrypt);
        else
            rc2_ecb_encrypt(schedule_, in, out, encrypt);
        return CKR_OK;
    }

  private:
    rc2_schedule schedule_;
    uint8_t chain_[8] = {};
    // Set by setup from the mechanism: true only for CKM_RC2_CBC.
    bool cbc_ = false;
};

// CKM_DES3_ECB, CKM_DES3_CBC: DES-EDE with K1 K2 K3 (24 bytes) or K1 K2 K1
// (16 bytes).
class soft_des3_ctx : public soft_block_ctx {
  public:
    soft_des3_ctx(const CK_MECHANISM& m, std::shared_ptr<pkcs11_object> key, pkcs11_token* token)
        : soft_block_ctx(m, std::move(key), token) {
        // Both contexts are initialised here, so the destructor can free them even if setup never
        // ran.
        mbedtls_des3_init(&enc_);
        mbedtls_des3_init(&dec_);
    }
    ~soft_des3_ctx() override {
        mbedtls_des3_free(&enc_);
        mbedtls_des3_free(&dec_);
        mbedtls_platform_zeroize(chain_, sizeof chain_);
    }

    CK_RV wrap_key(pkcs11_object& to_wrap, uint8_t* out, uint32_t* out_len) override {
        // Initialises this context for encryption, then encrypts the target's CKA_VALUE in one
        // shot; the value's length must be whole blocks.
        if (CK_RV rv = encrypt_init(); rv != CKR_OK) return rv;
        const pkcs11_attribute* value = to_wrap.attributes().find(CKA_VALUE);
        if (value == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
        return encrypt(value->value.data(), value->length(), out, out_len);
    }
    CK_RV unwrap_key(const uint8_t* wrapped, uint32_t len, pkcs11_object& new_key) override {
        // Nothing wrapped is no key: decrypting into an empty buffer would
        // be a size query, and its success an empty key.
        if (len == 0) return CKR_WRAPPED_KEY_LEN_RANGE;
        // The callback starts decryption itself before decrypting into the buffer unwrap_into
        // gives it.
        return unwrap_into(new_key, len, [&](uint8_t* out, uint32_t* out_len) {
            if (CK_RV rv = decrypt_init(); rv != CKR_OK) return rv;
            return decrypt(wrapped, len, out, out_len);
        });
    }

  protected:
    CK_RV setup() override {
        const pkcs11_attribute* value = nullptr;
        if (CK_RV rv = key_value(key(), value); rv != CKR_OK) return rv;
        // The chain is reset on every init; ECB never reads it.
        std::memset(chain_, 0, sizeof chain_);
        switch (mechanism_type()) {
        case CKM_DES3_ECB:
            cbc_ = false;
            break;
        case CKM_DES3_CBC:
            // The IV is exactly one block.
            if (parameter().size() != block) return CKR_MECHANISM_PARAM_INVALID;
            std::memcpy(chain_, parameter().data(), block);
            cbc_ = true;
            break;
        default:
            return CKR_MECHANISM_INVALID;
        }
        // Freeing and re-initialising both contexts discards the schedule of any earlier init
        // before the new key is set.
        mbedtls_des3_free(&enc_);
        mbedtls_des3_free(&dec_);
        mbedtls_des3_init(&enc_);
        mbedtls_des3_init(&dec_);
        const uint8_t* k = value->value.data();
        // The two set-key results are OR-ed, so ok is non-zero if either call fails.
        int ok = -1;
        if (value->length() == 24) {
            ok = mbedtls_des3_set3key_enc(&enc_, k) | mbedtls_des3_set3key_dec(&dec_, k);
        } else if (value->length() == 16) {
            ok = mbedtls_des3_set2key_enc(&enc_, k) | mbedtls_des3_set2key_dec(&dec_, k);
        } else {
            // Lengths that key_value allows but that are neither 16 nor 24 are refused here.
            return CKR_KEY_SIZE_RANGE;
        }
        if (ok != 0) return CKR_FUNCTION_FAILED;
        return clear_buffer();
    }
    // Limits generate_key's CKA_VALUE_LEN to the two lengths setup accepts.
    bool key_length_allowed(uint32_t n) const override { return n == 16 || n == 24; }
    CK_RV process_block(const uint8_t* in, uint8_t* out, bool encrypt) override {
        // Bytes of the key in a wrap (b) and in an unwrap (plain).
        uint8_t b[block];
        const wipe_scope wipe_b(b, sizeof b);
        // Working on a copy lets out be the same buffer as in: CBC decryption still has the
        // ciphertext in b after out is written.
        std::memcpy(b, in, block);
        int rc = 0;
        if (!cbc_) {
            rc = mbedtls_des3_crypt_ecb(encrypt ? &enc_ : &dec_, b, out);
        } else if (encrypt) {
            // CBC encryption XORs the plaintext with the previous ciphertext (or the IV), and the
            // new ciphertext becomes the next chain value.
            for (uint32_t i = 0; i < block; ++i)
                b[i] ^= chain_[i];
            rc = mbedtls_des3_crypt_ecb(&enc_, b, chain_);
            std::memcpy(out, chain_, block);
        } else {
            uint8_t plain[block];
            const wipe_scope wipe_plain(plain, sizeof plain);
            // CBC decryption decrypts the block, XORs it with the previous ciphertext, then keeps
            // this block's ciphertext from b as the next chain value.
            rc = mbedtls_des3_crypt_ecb(&dec_, b, plain);
            for (uint32_t i = 0; i < block; ++i)
                out[i] = plain[i] ^ chain_[i];
            std::memcpy(chain_, b, block);
        }
        return rc == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }

  private:
    // Separate key schedules for encryption and decryption, both set on each init.
    mbedtls_des3_context enc_;
    mbedtls_des3_context dec_;
    uint8_t chain_[8] = {};
    bool cbc_ = false;
};

// CKM_RC4 (and CKM_RC4_KEY_GEN): a stream cipher, the same step both ways.
class soft_rc4_ctx : public soft_cipher_ctx {
  public:
    using soft_cipher_ctx::soft_cipher_ctx;
    ~soft_rc4_ctx() override { mbedtls_platform_zeroize(&state_, sizeof state_); }

    CK_RV encrypt_update(const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len) override {
        return update_step(true, data, len, out, out_len);
    }
    CK_RV decrypt_update(const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len) override {
        return update_step(false, data, len, out, out_len);
    }
    CK_RV encrypt_final(uint8_t* out, uint32_t* out_len) override {
        return final_step(true, out, out_len);
    }
    CK_RV decrypt_final(uint8_t* out, uint32_t* out_len) override {
        return final_step(false, out, out_len);
    }
    CK_RV encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        return one_shot(true, data, len, out, out_len);
    }
    CK_RV decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) override {
        return one_shot(false, data, len, out, out_len);
    }

  protected:
    CK_RV setup() override {
        // Only CKM_RC4 runs here; the mechanism is checked before the key.
        if (mechanism_type() != CKM_RC4) return CKR_MECHANISM_INVALID;
        const pkcs11_attribute* value = nullptr;
        if (CK_RV rv = key_value(key(), value); rv != CKR_OK) return rv;
        // Each init rekeys the state, so the key stream restarts from its beginning.
        rc4_set_key(state_, value->length(), value->value.data());
        return CKR_OK;
    }

  private:
    // A size query answers the length and leaves the key stream where it is.
    CK_RV crypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len) {
        if (out == nullptr) {
            *out_len = len;
            return CKR_OK;
        }
        if (*out_len < len) {
            *out_len = len;
            return CKR_BUFFER_TOO_SMALL;
        }
        // The data pointer is checked only when real output is asked for.
        if (len != 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
        if (CK_RV rv = key_check(); rv != CKR_OK) return rv;
        // Encryption and decryption both XOR the data with the next len bytes of key stream, which
        // moves the state forward.
        rc4_crypt(state_, len, data, out);
        *out_len = len;
        return CKR_OK;
    }
    CK_RV update_step(bool encrypt, const uint8_t* data, uint32_t len, uint8_t* out,
                      uint32_t* out_len) {
        if (CK_RV rv = ready(encrypt); rv != CKR_OK) return rv;
        const CK_RV rv = crypt(data, len, out, out_len);
        // As for the block ciphers, an update that produced output makes later one-shot calls fail
        // with CKR_OPERATION_ACTIVE.
        if (rv == CKR_OK && out != nullptr) updated_ = true;
        return rv;
    }
    CK_RV final_step(bool encrypt, uint8_t* out, uint32_t* out_len) {
        if (CK_RV rv = ready(encrypt); rv != CKR_OK) return rv;
        *out_len = 0;
        // RC4 keeps no partial data, so final outputs nothing; only a real call ends the
        // operation.
        if (out != nullptr) finish();
        return CKR_OK;
    }
    CK_RV one_shot(bool encrypt, const uint8_t* data, uint32_t len, uint8_t* out,
                   uint32_t* out_len) {
        if (CK_RV rv = ready_one_shot(encrypt); rv != CKR_OK) return rv;
        const CK_RV rv = crypt(data, len, out, out_len);
        // A one-shot call ends the operation only after real output; a size query or an error
        // leaves it running.
        if (rv == CKR_OK && out != nullptr) finish();
        return rv;
    }

    // Stream state set by setup and moved forward by each crypt; the destructor zeroises it.
    rc4_state state_;
};

} // namespace

// The trailing uint8_t argument is not used by these software contexts.
std::unique_ptr<pkcs11_key_ctx> make_soft_rc2_ctx(const CK_MECHANISM& m,
                                                  std::shared_ptr<pkcs11_object> key,
                                                  pkcs11_token* token, uint8_t) {
    return std::make_unique<soft_rc2_ctx>(m, std::move(key), token);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_rc4_ctx(const CK_MECHANISM& m,
                                                  std::shared_ptr<pkcs11_object> key,
                                                  pkcs11_token* token, uint8_t) {
    return std::make_unique<soft_rc4_ctx>(m, std::move(key), token);
}
std::unique_ptr<pkcs11_key_ctx> make_soft_des3_ctx(const CK_MECHANISM& m,
                                                   std::shared_ptr<pkcs11_object> key,
                                                   pkcs11_token* token, uint8_t) {
    // A digest initialisation passes no key: no context.
    if (key == nullptr) return nullptr;
    return std::make_unique<soft_des3_ctx>(m, std::move(key), token);
}
