// RSA rules computed without the card: PKCS#1 v1.5 type 2 padding for
// encryption, the ANSI X9.31 signature block, and what unwrapped bytes become
// (a secret key's value, or the attributes of a DER RSA private key).
#include "pkcs11_rsa.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "key_parser.h"
#include "pkcs11_object.h"
#include "pkcs11_rsa_internal.h"
#include "wipe.h"

// The X9.31 trailer's hash identifier byte for a card hash identifier (the
// mechanism table's digest rows); none for rsa_hash_none.
uint32_t x931_trailer(uint32_t hash_id, bool& present) {
    // A hash identifier with no digest row gets a trailer byte of 0xFF and counts as present. A
    // row whose kind is none gives no trailer byte.
    const digest_row* d = digest_by_hash_id(hash_id);
    present = d == nullptr || d->kind != digest_kind::none;
    return d != nullptr ? d->x931_trailer : 0xFF;
}

// ---- rules without a card ----

CK_RV rsa_modulus_bits(const pkcs11_object& key, uint32_t& bits) {
    return key.object_rsa_bits(bits);
}

CK_RV pkcs1_type2_pad(uint8_t* block, uint32_t k, const uint8_t* data, uint32_t n) {
    // The sum is taken in 64 bits so that n near 2^32 cannot wrap. The 11 bytes are the 00 02
    // header, at least 8 padding bytes and the 00 separator.
    if (uint64_t{k} < uint64_t{n} + 11) return CKR_DATA_LEN_RANGE;
    // Non-zero random padding bytes from the system's random source.
    std::random_device source;
    block[0] = 0x00;
    block[1] = 0x02;
    // Example: k = 128 and n = 20 give pad = 105. Bytes 2..106 are random, byte 107 is 00, and the
    // data fills 108..127.
    const uint32_t pad = k - n - 3;
    for (uint32_t i = 0; i < pad;) {
        const uint32_t word = source();
        for (int b = 0; b < 4 && i < pad; ++b) {
            const uint8_t byte = static_cast<uint8_t>(word >> (8 * b));
            // Zero bytes are skipped, so the outer loop keeps drawing words until every padding
            // byte is non-zero.
            if (byte != 0) block[2 + i++] = byte;
        }
    }
    block[2 + pad] = 0x00;
    // memmove lets the data overlap the block. The n != 0 test keeps a null data pointer out of
    // the copy.
    if (n != 0) std::memmove(block + 3 + pad, data, n);
    return CKR_OK;
}

CK_RV x931_format(uint8_t* block, uint32_t k, const uint8_t* input, uint32_t m, uint32_t hash_id) {
    bool present = false;
    const uint8_t trailer = static_cast<uint8_t>(x931_trailer(hash_id, present));
    const uint64_t total = uint64_t{m} + (present ? 1 : 0);
    // Two bytes are reserved for the header byte and the closing 0xCC.
    if (total + 2 > k) return CKR_DATA_INVALID;
    // Example: k = 128, m = 32 with a trailer gives r = 93. The block is 6B, then 92 bytes of BB,
    // then BA, 32 input bytes, the trailer and CC, which is 128 bytes.
    const uint32_t r = static_cast<uint32_t>(k - total - 2);
    uint32_t pos = 0;
    // With no room for padding, the single header byte 6A starts the block and the input follows
    // at once.
    if (r == 0) {
        block[pos++] = 0x6A;
    } else {
        block[pos++] = 0x6B;
        std::memset(block + pos, 0xBB, r - 1);
        pos += r - 1;
        block[pos++] = 0xBA;
    }
    if (m != 0) std::memmove(block + pos, input, m);
    pos += m;
    if (present) block[pos++] = trailer;
    block[pos++] = 0xCC;
    return CKR_OK;
}

CK_RV x931_check(const uint8_t* block, uint32_t k, uint32_t& payload_offset,
                 uint32_t& payload_length) {
    // Fewer than 3 bytes cannot hold a header byte, a payload and the closing 0xCC.
    if (k < 3) return CKR_DATA_INVALID;
    if (block[0] == 0x6A) {
        payload_offset = 1;
        payload_length = k - 2;
    } else if (block[0] == 0x6B) {
        uint32_t count = 0;
        uint32_t i = 1;
        bool ended = false;
        // The padding is searched from index 1 up to index k-3. The last two bytes are left for
        // the payload and the trailer.
        for (; i < 1 + (k - 3); ++i) {
            if (block[i] == 0xBB) {
                ++count;
            } else if (block[i] == 0xBA) {
                ended = true;
                break;
            } else {
                return CKR_DATA_INVALID;
            }
        }
        // A 6B block needs at least one 0xBB before its 0xBA.
        if (!ended || count == 0) return CKR_DATA_INVALID;
        payload_offset = i + 1;
        // Any trailer hash byte stays inside the payload. Example: k = 128 and count = 92 give an
        // offset of 94 and a length of 33, ending just before CC at index 127.
        payload_length = k - 3 - count;
    } else {
        return CKR_DATA_INVALID;
    }
    // Only the final 0xCC is checked at the computed end.
    if (payload_offset + payload_length >= k || block[payload_offset + payload_length] != 0xCC)
        return CKR_DATA_INVALID;
    return CKR_OK;
}

CK_RV rsa_private_key_from_der(const uint8_t* der, size_t length, pkcs11_object& key) {
    RSAPRIVATEKEYBLOB blob{};
    const wipe_scope wipe_blob(&blob, sizeof blob);
    if (rsa_der_to_components(der, length, &blob) != 0) return CKR_DATA_INVALID;
    // Example: 2048 bits give k = 256, and each CRT value takes half = 128 bytes.
    const uint32_t k = blob.BitLen / 8;
    const uint32_t half = k / 2;
    // The numbers are right-aligned in their fields.
    const auto tail = [](const uint8_t* field, size_t size, uint32_t n) {
        return field + size - n;
    };
    key.object_set_attribute(CKA_MODULUS, tail(blob.Modulus, sizeof blob.Modulus, k), k);
    key.object_set_attribute(CKA_PRIME_1, tail(blob.Prime1, sizeof blob.Prime1, half), half);
    key.object_set_attribute(CKA_PRIME_2, tail(blob.Prime2, sizeof blob.Prime2, half), half);
    key.object_set_attribute(CKA_EXPONENT_1,
                             tail(blob.Prime1Exponent, sizeof blob.Prime1Exponent, half), half);
    key.object_set_attribute(CKA_EXPONENT_2,
                             tail(blob.Prime2Exponent, sizeof blob.Prime2Exponent, half), half);
    key.object_set_attribute(CKA_COEFFICIENT, tail(blob.Coefficient, sizeof blob.Coefficient, half),
                             half);
    // The public exponent is stored as the whole field, leading zeros included, not trimmed to its
    // length.
    key.object_set_attribute(CKA_PUBLIC_EXPONENT, blob.PublicExponent, sizeof blob.PublicExponent);
    key.object_set_attribute(CKA_PRIVATE_EXPONENT,
                             tail(blob.PrivateExponent, sizeof blob.PrivateExponent, k), k);
    return CKR_OK;
}

CK_RV unwrap_into(pkcs11_object& new_key, uint32_t wrapped_len,
                  const std::function<CK_RV(uint8_t* out, uint32_t* out_len)>& decrypt) {
    const int64_t cls = new_key.object_class();
    if (cls != CKO_SECRET_KEY && cls != CKO_PRIVATE_KEY) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
    if (cls == CKO_PRIVATE_KEY) {
        const pkcs11_attribute* type = new_key.attributes().find(CKA_KEY_TYPE);
        // A private key is accepted only when its key type is a 4-byte CKK_RSA.
        if (type == nullptr || type->length() != 4 || type->as_u32() != CKK_RSA)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    std::vector<uint8_t> plain(wrapped_len);
    const wipe_scope wipe_plain(plain.data(), plain.size());
    uint32_t plain_len = wrapped_len;
    CK_RV rv = decrypt(plain.data(), &plain_len);
    // A length reported above the buffer is clamped, so later reads stay within `plain`.
    plain_len = std::min(plain_len, wrapped_len);
    if (rv == CKR_OK && plain_len == 0) rv = CKR_WRAPPED_KEY_INVALID; // no key, whatever the class
    if (rv == CKR_OK) {
        if (cls == CKO_PRIVATE_KEY)
            rv = rsa_private_key_from_der(plain.data(), plain_len, new_key);
        else
            new_key.object_set_attribute(CKA_VALUE, plain.data(), plain_len);
    }
    return rv;
}
