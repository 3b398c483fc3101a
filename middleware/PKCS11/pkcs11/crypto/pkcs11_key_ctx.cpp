/*
 * Provides a byte queue for multi-part contexts, a base key context, helpers for deriving a key
 * from a digest, and a factory that builds contexts. The base context's inits call start() and
 * return success, and every other step it defines refuses. The queue wipes the bytes it takes, the
 * stale copies left by a compaction, and each block it frees. key_ctx_create looks up the
 * mechanism's route, tests the key against the route's CKA_TOKEN precondition, then calls the
 * constructor chosen for the route's kind. derived_key_length fixes n and checks the template, and
 * derived_key_take then stores the digest's first n bytes.
 */
#include "pkcs11_key_ctx.h"

#include <cstring>

#include "pkcs11_object.h"
#include "pkcs11_rsa.h"
#include "pkcs11_sm2.h"
#include "pkcs11_soft_cipher.h"
#include "pkcs11_token.h"
#include "pkcs11_vorline_hash_ctx.h"
#include "pkcs11_vorline_symetric_ctx.h"
#include "wipe.h"

// ---- key_ctx_buffer ----

uint32_t key_ctx_buffer::append(const uint8_t* bytes, uint32_t n) {
    if (n == 0) return 0;
    const uint64_t unread_now = unread();
    // A growth allocates unread_now + 2n bytes, so that sum must fit in 32 bits; for example, with
    // nothing unread, n = 0x80000000 doubles to 0x100000000 and the call appends nothing and
    // returns 0.
    if (unread_now + 2ull * n > 0xFFFFFFFFull) return 0;
    if (!storage_) {
        // A first append reserves twice its length: n = 10 gives a capacity of 20.
        storage_ = std::make_unique<uint8_t[]>(2ull * n); // zeroed
        capacity_ = 2 * n;
        read_ = write_ = 0;
    } else if (read_ != 0) {
        // Compaction moves the unread bytes to the front, so write_ becomes unread_now and the
        // space test below only has to compare unread_now + n with capacity_.
        std::memmove(storage_.get(), storage_.get() + read_, unread_now);
        // The tail of the old span is a second copy of moved bytes.
        mbedtls_platform_zeroize(storage_.get() + unread_now, read_);
        // The bytes before read_ were already wiped by take, so after the move only [unread_now,
        // old write_) holds stale copies.
        write_ -= read_;
        read_ = 0;
    }
    // Example: capacity 20, 15 unread and n = 10 need 25 bytes, so a block of 15 + 20 = 35
    // replaces the old one.
    if (capacity_ < n + unread_now) {
        const uint32_t grown = static_cast<uint32_t>(unread_now + 2ull * n);
        auto bigger = std::make_unique<uint8_t[]>(grown);
        if (unread_now != 0) std::memcpy(bigger.get(), storage_.get(), unread_now);
        // The whole old block is wiped before the move frees it.
        mbedtls_platform_zeroize(storage_.get(), capacity_);
        storage_ = std::move(bigger);
        capacity_ = grown;
    }
    // A null source appends n zero bytes instead of copying.
    if (bytes != nullptr)
        std::memcpy(storage_.get() + write_, bytes, n);
    else
        std::memset(storage_.get() + write_, 0, n);
    write_ += n;
    return n;
}

uint32_t key_ctx_buffer::take(uint8_t* out, uint32_t n) {
    // The count is clamped to the unread length; taking from an empty or never-allocated queue
    // returns 0 without touching storage.
    if (n > unread()) n = unread();
    if (n == 0) return 0;
    if (out != nullptr) std::memcpy(out, storage_.get() + read_, n);
    // Taken bytes are wiped in place, so the consumed front holds only zeros until the next
    // compaction.
    mbedtls_platform_zeroize(storage_.get() + read_, n);
    read_ += n;
    return n;
}

void key_ctx_buffer::clear() {
    // This resets the queue to empty, so the next append allocates afresh at twice its length.
    secure_wipe(storage_.get(), capacity_);
    storage_.reset();
    read_ = write_ = capacity_ = 0;
}

// ---- pkcs11_key_ctx: the base behaviour ----

pkcs11_key_ctx::pkcs11_key_ctx(const CK_MECHANISM& mechanism, std::shared_ptr<pkcs11_object> key,
                               pkcs11_token* token)
    : mechanism_type_(static_cast<uint32_t>(mechanism.mechanism)), key_(std::move(key)),
      token_(token) {
    // Parameter bytes are copied only when both the pointer and the length are non-zero; otherwise
    // parameter() stays empty.
    if (mechanism.pParameter != nullptr && mechanism.ulParameterLen != 0) {
        const auto* p = static_cast<const uint8_t*>(mechanism.pParameter);
        parameter_.assign(p, p + mechanism.ulParameterLen);
    }
}

pkcs11_key_ctx::~pkcs11_key_ctx() = default;

CK_RV pkcs11_key_ctx::key_check() const {
    if (key_ == nullptr) return CKR_KEY_HANDLE_INVALID;
    // With no token there is no object list to check against, so any present key passes.
    if (token_ == nullptr) return CKR_OK;
    // The handle must still name this very object, compared by pointer; a different object now
    // listed under the same handle fails.
    return token_->objects().find(key_->handle()) == key_.get() ? CKR_OK : CKR_KEY_HANDLE_INVALID;
}

// An init only marks the operation begun. Every step a class does not
// implement answers CKR_FUNCTION_NOT_SUPPORTED: the base has no output to
// write, and success without output would leave the caller's buffer and
// length as if a result were in them (its error also ends the operation).
CK_RV pkcs11_key_ctx::encrypt_init() {
    // Only the activity flags change here, and a subclass's init can call this base version after
    // its own checks.
    start();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::encrypt_update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::encrypt_final(uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::encrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::decrypt_init() {
    start();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::decrypt_update(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt_final(uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::decrypt(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::digest_init() {
    start();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::digest_update(const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest_final(uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::digest(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::sign_init() {
    start();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::sign_update(const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign_final(uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::sign(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A verification the class does not implement is never answered "valid".
CK_RV pkcs11_key_ctx::verify_init() {
    start();
    return CKR_OK;
}
CK_RV pkcs11_key_ctx::verify(const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_update(const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::verify_final(const uint8_t*, uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV pkcs11_key_ctx::generate_key() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::generate_key_pair(pkcs11_object&, pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::wrap_key(pkcs11_object&, uint8_t*, uint32_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::unwrap_key(const uint8_t*, uint32_t, pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV pkcs11_key_ctx::derive_key(pkcs11_object&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV derived_key_length(pkcs11_object& new_key, uint32_t digest_length, uint32_t& n) {
    // A digest makes key material and nothing else: a data object, a
    // certificate or a public key holding it would be a key by another name.
    if (new_key.object_class() != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    const pkcs11_attribute* value_len = new_key.attributes().find(CKA_VALUE_LEN);
    // Every listed key type other than DES and DES3 takes 16 bytes.
    n = 16;
    if (const pkcs11_attribute* type = new_key.attributes().find(CKA_KEY_TYPE); type == nullptr) {
        // With no CKA_KEY_TYPE, the length comes from CKA_VALUE_LEN, or is 0 when that is absent;
        // 0 then becomes the whole digest.
        n = value_len != nullptr ? value_len->as_u32() : 0;
    } else if (type->as_u32() == CKK_DES) {
        n = 8;
    } else if (type->as_u32() == CKK_DES3) {
        n = 24;
    }
    if (n == 0) n = digest_length;
    // A key longer than the digest would take bytes that were never computed.
    if (n > digest_length) return CKR_TEMPLATE_INCONSISTENT;
    // Example: a listed type other than DES or DES3 with CKA_VALUE_LEN 32 gets n = 16, and the
    // mismatch is refused.
    if (value_len != nullptr && value_len->as_u32() != n) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

void derived_key_take(pkcs11_object& new_key, const uint8_t* digest, uint32_t n) {
    const uint8_t yes = 1;
    // n is expected to come from derived_key_length, which keeps it within the digest's length;
    // CKA_LOCAL is stored as a one-byte true value.
    new_key.object_set_attribute(CKA_VALUE, digest, n);
    new_key.object_set_attribute(CKA_LOCAL, &yes, 1);
}

// ---- the factory ----

namespace {

using kind = key_ctx_kind;

using constructor = std::unique_ptr<pkcs11_key_ctx> (*)(const CK_MECHANISM&,
                                                        std::shared_ptr<pkcs11_object>,
                                                        pkcs11_token*, uint8_t cipher_path);

// The constructor of each context class.
constructor constructor_for(key_ctx_kind k) {
    // Several kinds share one constructor, which tells them apart through the mechanism's row.
    switch (k) {
    case kind::rsa_pkcs:
        return &make_rsa_pkcs_ctx;
    case kind::rsa_raw:
        return &make_rsa_raw_ctx;
    case kind::md5_rsa_pkcs:
    case kind::shax_rsa_pkcs:
        return &make_hash_rsa_pkcs_ctx;
    case kind::rsa_x931:
    case kind::rsa_sha_x931:
        return &make_rsa_x931_ctx;
    case kind::soft_rc2:
        return &make_soft_rc2_ctx;
    case kind::soft_rc4:
        return &make_soft_rc4_ctx;
    case kind::soft_des3:
        return &make_soft_des3_ctx;
    case kind::sm2:
        return &make_sm2_ctx;
    case kind::sm3_sm2:
        return &make_sm3sm2_ctx;
    case kind::soft_sm3:
        return &make_soft_sm3_ctx;
    case kind::device_symmetric:
        return &make_vorline_symetric_ctx;
    case kind::device_hash:
        return &make_vorline_hash_ctx;
    }
    // A kind value that no case covers gives null, and key_ctx_create returns no context for it.
    return nullptr;
}

} // namespace

std::optional<key_ctx_route> key_ctx_route_for(CK_MECHANISM_TYPE type) {
    const mechanism_row* row = mechanism_find(type);
    // A type without a table row has no route.
    if (row == nullptr) return std::nullopt;
    return row->route;
}

bool key_ctx_precondition_met(key_ctx_precondition precondition, const pkcs11_object* key) {
    // A route without a precondition accepts any key, including none.
    if (precondition == key_ctx_precondition::none) return true;
    if (key == nullptr) return false;
    // CKA_TOKEN counts as true only as a one-byte true value (an empty value is false).
    const pkcs11_attribute* a = key->attributes().find(CKA_TOKEN);
    // A missing CKA_TOKEN, an empty value, a longer value or a zero byte all count as not a token
    // key.
    const bool token_key = a != nullptr && a->length() == 1 && a->value[0] != 0;
    // Any precondition other than token_key is read as requiring a key that is not a token key.
    return precondition == key_ctx_precondition::token_key ? token_key : !token_key;
}

std::unique_ptr<pkcs11_key_ctx> key_ctx_create(const CK_MECHANISM& mechanism,
                                               std::shared_ptr<pkcs11_object> key,
                                               pkcs11_token* token, uint8_t cipher_path) {
    const auto route = key_ctx_route_for(mechanism.mechanism);
    if (!route) return nullptr;
    // The precondition is checked before any constructor runs, so a refused key never builds a
    // context.
    if (!key_ctx_precondition_met(route->precondition, key.get())) return nullptr;
    const constructor make = constructor_for(route->kind);
    if (make == nullptr) return nullptr;
    // Only the device symmetric class reads the cipher-path flag.
    return make(mechanism, std::move(key), token,
                route->kind == key_ctx_kind::device_symmetric ? cipher_path : 0);
}
