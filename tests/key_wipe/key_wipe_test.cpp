// Every block the process frees is looked through for the test's secret
// before it goes back to the heap (freed_blocks.h), and each case drives one
// way in which the module gives up a copy of a key made of that secret. A
// case passes when no block freed while it runs still holds the secret.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "abi_boundary.h"
#include "freed_blocks.h"
#include "pkcs11_attribute.h"
#include "pkcs11_key_ctx.h"
#include "pkcs11_object.h"
#include "pkcs11_object_mgr.h"
#include "pkcs11_token.h"

namespace {

// A key of N bytes made of the watched secret, on the stack so that the
// test's own copy is never freed.
template <std::size_t N> std::array<uint8_t, N> marker_key() {
    std::array<uint8_t, N> key{};
    freed_blocks::fill_secret(key);
    return key;
}

// A CKK_GENERIC_SECRET session key whose CKA_VALUE is the marker key.
std::shared_ptr<pkcs11_object> secret_key() {
    const auto key = marker_key<32>();
    const uint32_t type = CKK_GENERIC_SECRET;
    inner_attribute t[] = {{CKA_KEY_TYPE, const_cast<uint32_t*>(&type), 4},
                           {CKA_VALUE, const_cast<uint8_t*>(key.data()), key.size()}};
    return pkcs11_object::create(0, CKO_SECRET_KEY, t, 2);
}

struct wipe_case {
    const char* name;
    std::function<void()> run;
};

void PrintTo(const wipe_case& c, std::ostream* os) {
    *os << c.name;
}

void attribute_shorter() {
    const auto key = marker_key<32>();
    const uint8_t other[4] = {1, 2, 3, 4};
    pkcs11_attribute_mgr list;
    list.set(CKA_VALUE, key.data(), key.size());
    // Stays in the same block; the block is freed with the list.
    list.set(CKA_VALUE, other, sizeof other);
}

void attribute_longer() {
    const auto key = marker_key<32>();
    const std::array<uint8_t, 200> other{};
    pkcs11_attribute_mgr list;
    list.set(CKA_VALUE, key.data(), key.size());
    list.set(CKA_VALUE, other.data(), other.size());
}

void attribute_removed_from_the_middle() {
    const auto key = marker_key<32>();
    const uint8_t label[] = "label";
    const uint8_t id[] = "id";
    pkcs11_attribute_mgr list;
    list.set(CKA_LABEL, label, sizeof label);
    list.set(CKA_PRIVATE_EXPONENT, key.data(), key.size());
    list.set(CKA_ID, id, sizeof id);
    list.set(CKA_SUBJECT, id, sizeof id);
    list.remove(CKA_PRIVATE_EXPONENT);
}

void attribute_copied_over() {
    const auto key = marker_key<32>();
    const std::array<uint8_t, 200> other{};
    pkcs11_attribute a;
    a.set_value(CKA_VALUE, key.data(), key.size());
    pkcs11_attribute b;
    b.set_value(CKA_VALUE, other.data(), other.size());
    a = b;
}

void object_destroyed() {
    std::shared_ptr<pkcs11_object> object = secret_key();
    ASSERT_NE(object, nullptr);
    object.reset();
}

void buffer_cleared() {
    const auto key = marker_key<32>();
    key_ctx_buffer buffer;
    ASSERT_EQ(buffer.append(key.data(), key.size()), key.size());
    buffer.clear();
    ASSERT_EQ(buffer.unread(), 0u);
}

void buffer_destroyed() {
    const auto key = marker_key<32>();
    auto buffer = std::make_unique<key_ctx_buffer>();
    ASSERT_EQ(buffer->append(key.data(), key.size()), key.size());
    buffer.reset();
}

void buffer_grown() {
    const auto key = marker_key<32>();
    const std::array<uint8_t, 200> more{};
    key_ctx_buffer buffer;
    ASSERT_EQ(buffer.append(key.data(), key.size()), key.size());
    ASSERT_EQ(buffer.append(more.data(), more.size()), more.size());
    ASSERT_GT(buffer.capacity(), 2 * key.size()); // it did grow
}

// A digest context left with the key's bytes in it, as C_DigestKey leaves it,
// and then given up without a final step.
void digest_abandoned(CK_MECHANISM_TYPE type, pkcs11_token* token) {
    const auto key = marker_key<32>();
    // Too little to complete a 64-byte block, which would push the key out
    // of a running hash's state; enough to make a context that collects grow.
    const uint8_t more[8] = {};
    CK_MECHANISM m{type, nullptr, 0};
    std::unique_ptr<pkcs11_key_ctx> ctx = key_ctx_create(m, nullptr, token, 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->digest_init(), CKR_OK);
    ASSERT_EQ(ctx->digest_update(key.data(), key.size()), CKR_OK);
    ASSERT_EQ(ctx->digest_update(more, sizeof more), CKR_OK);
    ctx.reset();
}

// A search that names a key by its value (CKA_VALUE is kept apart from the
// other entries), replaced by a second search on the same finder, then ended.
void search_by(uint32_t type) {
    const auto key = marker_key<32>();
    inner_attribute t[] = {{type, const_cast<uint8_t*>(key.data()), key.size()}};
    auto finder = std::make_unique<pkcs11_object_finder>();
    ASSERT_EQ(finder->finder_init(t, 1), CKR_OK);
    const std::array<uint8_t, 200> other{};
    inner_attribute u[] = {{type, const_cast<uint8_t*>(other.data()), other.size()}};
    ASSERT_EQ(finder->finder_init(u, 1), CKR_OK);
    finder.reset();
}

class KeyWipe : public ::testing::TestWithParam<wipe_case> {};

TEST_P(KeyWipe, NoFreedBlockHoldsTheKey) {
    const freed_blocks::watch watch;
    GetParam().run();
    EXPECT_EQ(watch.blocks_with_secret(), 0u);
}

// One token without a device: the card digest context needs one to be made,
// and none of the steps here reaches the card.
pkcs11_token* deviceless_token() {
    static pkcs11_token token("key wipe test reader");
    return &token;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, KeyWipe,
    ::testing::Values(
        wipe_case{"AttributeReplacedByAShorterValue", attribute_shorter},
        wipe_case{"AttributeReplacedByALongerValue", attribute_longer},
        wipe_case{"AttributeRemovedFromTheMiddle", attribute_removed_from_the_middle},
        wipe_case{"AttributeCopiedOver", attribute_copied_over},
        wipe_case{"ObjectDestroyed", object_destroyed},
        wipe_case{"OperationBufferCleared", buffer_cleared},
        wipe_case{"OperationBufferDestroyed", buffer_destroyed},
        wipe_case{"OperationBufferGrown", buffer_grown},
        wipe_case{"CardDigestAbandoned", [] { digest_abandoned(CKM_SHA256, deviceless_token()); }},
        wipe_case{"SoftSm3DigestAbandoned", [] { digest_abandoned(ZELT_CKM_SM3, nullptr); }},
        wipe_case{"SearchByValue", [] { search_by(CKA_VALUE); }},
        wipe_case{"SearchByPrivateComponent", [] { search_by(CKA_PRIME_1); }}),
    [](const ::testing::TestParamInfo<wipe_case>& info) { return std::string(info.param.name); });

// C_SetAttributeValue keeps the values its template replaces, to put them back
// when the card refuses the change: a secret key's CKA_VALUE among them.
TEST(KeyWipeSetAttributeValue, KeptValuesAreWiped) {
    pkcs11_token& token = *deviceless_token();
    std::shared_ptr<pkcs11_object> key = secret_key();
    ASSERT_NE(key, nullptr);
    token.objects().add(key);
    const std::array<uint8_t, 32> other{};
    const uint8_t label[] = "renamed";
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<uint8_t*>(label), sizeof label},
                        {CKA_VALUE, const_cast<uint8_t*>(other.data()), other.size()}};
    p11abi::inner_template tmpl;
    ASSERT_EQ(p11abi::inner_template::from_input(t, 2, tmpl), CKR_OK);

    CK_RV rv = CKR_OK;
    {
        const freed_blocks::watch watch;
        rv = token.set_attribute_value(2, key->handle(), tmpl);
        EXPECT_EQ(watch.blocks_with_secret(), 0u);
    }
    // The key was found, so the values were kept (whether or not the change
    // was then allowed).
    EXPECT_NE(rv, CKR_OBJECT_HANDLE_INVALID);
    (void)token.objects().object_mgr_remove(key.get());
}

} // namespace
