// Objects: class defaults, creation from a template, the modification and
// read rules, storage kinds and access levels, the object stream.
#include <gtest/gtest.h>

#include <set>

#include "pkcs11_object.h"
#include "test_templates.h"

namespace {

// Creates every templated object in these tests with owner session 7, which is what the first test
// reads back from owner_session(); the template is the builder's entries and their count, and the
// result code comes back through rv.
std::shared_ptr<pkcs11_object> from_template(inner_builder& b, uint32_t level, CK_RV& rv) {
    return pkcs11_object::create_from_template(7, level, b.data(), b.size(), rv);
}

// Appends class, key type, modulus and public exponent in that order and returns the builder, so a
// case can chain more entries after the key, such as a token flag or a second key type.
inner_builder& rsa_public(inner_builder& b, std::vector<uint8_t> n, std::vector<uint8_t> e) {
    return b.u32(CKA_CLASS, CKO_PUBLIC_KEY)
        .u32(CKA_KEY_TYPE, CKK_RSA)
        .raw(CKA_MODULUS, std::move(n))
        .raw(CKA_PUBLIC_EXPONENT, std::move(e));
}

// The private exponent is always 128 bytes of 0x5C, which is nonzero, so the modulus passed in is
// the only value a case varies.
inner_builder& rsa_private(inner_builder& b, std::vector<uint8_t> n) {
    return b.u32(CKA_CLASS, CKO_PRIVATE_KEY)
        .u32(CKA_KEY_TYPE, CKK_RSA)
        .raw(CKA_MODULUS, std::move(n))
        .raw(CKA_PRIVATE_EXPONENT, std::vector<uint8_t>(128, 0x5C));
}

TEST(Object, ClassDefaultsThenTemplate) {
    inner_builder b;
    b.u32(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, "app");
    CK_RV rv = CKR_GENERAL_ERROR;
    // Level 1 is the read-write public level in the case names below; a data object that is
    // neither private nor token is admitted there.
    auto o = from_template(b, 1, rv);
    ASSERT_EQ(rv, CKR_OK);
    const auto& r = o->attributes().records();
    // Defaults in their order; the caller's CKA_APPLICATION replaced the default in place.
    const uint32_t order[] = {CKA_CLASS,      CKA_TOKEN,       CKA_LABEL,    CKA_PRIVATE,
                              CKA_MODIFIABLE, CKA_APPLICATION, CKA_OBJECT_ID};
    // Seven records are expected: the class defaults in their fixed order, with the template's
    // CKA_CLASS and CKA_APPLICATION occupying their default slots rather than being appended.
    ASSERT_EQ(r.size(), std::size(order));
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(r[i].type, order[i]);
    EXPECT_EQ(o->attributes().find(CKA_LABEL)->length(), 14u); // "A data object" with its NUL
    EXPECT_EQ(o->attributes().find(CKA_APPLICATION)->length(), 3u);
    EXPECT_EQ(o->owner_session(), 7u);

    inner_builder cert;
    cert.u32(CKA_CLASS, CKO_CERTIFICATE).raw(CKA_VALUE, {0x30, 0});
    // A certificate at level 0 succeeds because nothing marks it token or private, so it lands in
    // the public session kind, which every level admits.
    auto c = from_template(cert, 0, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(c->object_storage_kind(), storage_public_session);
    EXPECT_TRUE(c->attributes().flag(CKA_TRUSTED));
    // The certificate carries a CKA_KEY_TYPE record whose value reads as 0.
    EXPECT_EQ(c->attributes().find(CKA_KEY_TYPE)->as_u32(), 0u);
}

// Each case builds a fresh template, creates at the given level and expects a null object with the
// given code; levels follow the case names: 0 read-only public, 1 read-write public, 2 read-only
// user, 3 read-write user.
TEST(Object, CreationFailures) {
    struct create_case {
        const char* name;
        std::function<void(inner_builder&)> fill;
        uint32_t level;
        CK_RV expected;
    } const cases[] = {
        {"no class", [](inner_builder& b) { b.text(CKA_LABEL, "x"); }, 3, CKR_TEMPLATE_INCOMPLETE},
        {"class of 8 bytes inside",
         [](inner_builder& b) { b.raw(CKA_CLASS, std::vector<uint8_t>(8, 0)); }, 3,
         CKR_TEMPLATE_INCOMPLETE},
        {"hardware feature", [](inner_builder& b) { b.u32(CKA_CLASS, CKO_HW_FEATURE); }, 3,
         CKR_TEMPLATE_INCOMPLETE},
        {"vendor class", [](inner_builder& b) { b.u32(CKA_CLASS, 0xCE534351u); }, 3,
         CKR_TEMPLATE_INCOMPLETE},
        {"token object at RO public",
         [](inner_builder& b) { b.u32(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true); }, 0,
         CKR_SESSION_READ_ONLY},
        {"private object at RW public",
         [](inner_builder& b) { b.u32(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true); }, 1,
         CKR_SESSION_READ_ONLY},
        {"private token object at RO user",
         [](inner_builder& b) {
             // Being logged in is not enough here: a private token object also needs a writable
             // session, so level 2 is refused.
             b.u32(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true).flag(CKA_TOKEN, true);
         },
         2, CKR_SESSION_READ_ONLY},
        {"private key needs login", [](inner_builder& b) { b.u32(CKA_CLASS, CKO_PRIVATE_KEY); }, 1,
         CKR_SESSION_READ_ONLY},
        {"certificate without value", [](inner_builder& b) { b.u32(CKA_CLASS, CKO_CERTIFICATE); },
         3, CKR_TEMPLATE_INCOMPLETE},
        // An RSA key whose modulus or public exponent is zero could never be used.
        {"public key, modulus of 128 zero bytes",
         [](inner_builder& b) {
             // Here and in the next two cases the modulus is all zeros, a single zero byte or
             // empty; all are refused as an invalid value, not as an incomplete template.
             rsa_public(b, std::vector<uint8_t>(128, 0), {1, 0, 1});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key, modulus of one zero byte",
         [](inner_builder& b) {
             rsa_public(b, {0}, {1, 0, 1});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key, empty modulus",
         [](inner_builder& b) {
             rsa_public(b, {}, {1, 0, 1});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key, public exponent 00 00 00",
         [](inner_builder& b) {
             rsa_public(b, std::vector<uint8_t>(128, 0xA5), {0, 0, 0});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key, empty public exponent",
         [](inner_builder& b) { rsa_public(b, std::vector<uint8_t>(128, 0xA5), {}); }, 3,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token public key, modulus of zero bytes",
         [](inner_builder& b) {
             // The token flag does not skip the zero-modulus check for a public key, unlike the
             // token private key accepted after this table.
             rsa_public(b, std::vector<uint8_t>(128, 0), {1, 0, 1}).flag(CKA_TOKEN, true);
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"session private key, modulus of zero bytes",
         [](inner_builder& b) {
             // A session private key is checked as well; the public exponent entry is appended
             // after the private exponent.
             rsa_private(b, std::vector<uint8_t>(128, 0)).raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        {"session private key, public exponent of zero bytes",
         [](inner_builder& b) {
             rsa_private(b, std::vector<uint8_t>(128, 0xA5)).raw(CKA_PUBLIC_EXPONENT, {0, 0, 0});
         },
         3, CKR_ATTRIBUTE_VALUE_INVALID},
        // A template of two classes or two key types is no object: the class
        // read from one entry would be checked, the other stored.
        {"data object, then a public key",
         [](inner_builder& b) {
             b.u32(CKA_CLASS, CKO_DATA);
             rsa_public(b, std::vector<uint8_t>(128, 0xA5), {1, 0, 1});
         },
         3, CKR_TEMPLATE_INCONSISTENT},
        {"token data object, then a public key of zero modulus",
         [](inner_builder& b) {
             // The zero modulus would also be invalid, but the code returned is the inconsistency,
             // so the check for two classes is expected to come before the value check.
             b.u32(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true);
             rsa_public(b, std::vector<uint8_t>(128, 0), {1, 0, 1});
         },
         3, CKR_TEMPLATE_INCONSISTENT},
        {"secret key, then a public key",
         [](inner_builder& b) {
             b.u32(CKA_CLASS, CKO_SECRET_KEY)
                 .u32(CKA_KEY_TYPE, CKK_AES)
                 .raw(CKA_VALUE, std::vector<uint8_t>(16, 0x11));
             rsa_public(b, std::vector<uint8_t>(128, 0xA5), {1, 0, 1});
         },
         3, CKR_TEMPLATE_INCONSISTENT},
        {"RSA, then SM2",
         [](inner_builder& b) {
             // One class but two key types in a single template is refused the same way as two
             // classes.
             rsa_public(b, std::vector<uint8_t>(128, 0xA5), {1, 0, 1})
                 .u32(CKA_KEY_TYPE, ZELT_CKK_SM2);
         },
         3, CKR_TEMPLATE_INCONSISTENT},
        {"token key, AES then DES3",
         [](inner_builder& b) {
             b.u32(CKA_CLASS, CKO_SECRET_KEY)
                 .u32(CKA_KEY_TYPE, CKK_AES)
                 .flag(CKA_TOKEN, true)
                 .raw(CKA_VALUE, std::vector<uint8_t>(24, 0x11))
                 .u32(CKA_KEY_TYPE, CKK_DES3);
         },
         3, CKR_TEMPLATE_INCONSISTENT},
    };
    // rv starts at CKR_OK, so a matching expected code can only come from the failing creation
    // writing it.
    for (const auto& c : cases) {
        inner_builder b;
        c.fill(b);
        CK_RV rv = CKR_OK;
        EXPECT_EQ(from_template(b, c.level, rv), nullptr) << c.name;
        EXPECT_EQ(rv, c.expected) << c.name;
    }
    // A private key of the token goes on to the card's import, which refuses
    // such a key with codes of its own.
    inner_builder token_key;
    rsa_private(token_key, std::vector<uint8_t>(128, 0)).flag(CKA_TOKEN, true);
    CK_RV token_rv = CKR_GENERAL_ERROR;
    // Unlike the session private key case above, the zero modulus is accepted at creation and
    // CKR_OK is returned.
    EXPECT_NE(from_template(token_key, 3, token_rv), nullptr);
    EXPECT_EQ(token_rv, CKR_OK);
    // The same class and key type given twice name one.
    inner_builder twice;
    // The class and key type are repeated with the same values, so the template is consistent and
    // one public key results.
    rsa_public(twice, std::vector<uint8_t>(128, 0xA5), {1, 0, 1})
        .flag(CKA_TOKEN, true)
        .u32(CKA_CLASS, CKO_PUBLIC_KEY)
        .u32(CKA_KEY_TYPE, CKK_RSA);
    CK_RV twice_rv = CKR_GENERAL_ERROR;
    const auto one = from_template(twice, 3, twice_rv);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(twice_rv, CKR_OK);
    EXPECT_EQ(one->object_class(), CKO_PUBLIC_KEY);
    // A null value with a length is an error, never read.
    inner_builder b;
    b.u32(CKA_CLASS, CKO_DATA);
    // A copy of the builder's entries is taken so an entry with a null value and length 16 can be
    // added without going through the builder; the count 2 is then passed by hand.
    auto entries = b.entries();
    entries.push_back({CKA_VALUE, nullptr, 16});
    CK_RV rv = CKR_OK;
    EXPECT_EQ(pkcs11_object::create_from_template(1, 3, entries.data(), 2, rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
}

// Keys created from a template must not claim to have been generated on the token.
TEST(Object, CreatedKeysAreNotLocal) {
    const std::vector<uint8_t> n(128, 0xA5);
    inner_builder pub;
    pub.u32(CKA_CLASS, CKO_PUBLIC_KEY).raw(CKA_MODULUS, n).raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
    CK_RV rv = CKR_OK;
    // The public key template has no CKA_KEY_TYPE and is still accepted at level 1.
    auto p = from_template(pub, 1, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(p->attributes().has(CKA_LOCAL));
    // CKA_LOCAL is present and reads false even though true is passed as the second argument.
    EXPECT_FALSE(p->attributes().flag(CKA_LOCAL, true));
    EXPECT_FALSE(p->attributes().has(CKA_ALWAYS_SENSITIVE));

    inner_builder priv;
    priv.u32(CKA_CLASS, CKO_PRIVATE_KEY).raw(CKA_MODULUS, n).raw(CKA_PRIVATE_EXPONENT, n);
    auto k = from_template(priv, 3, rv);
    ASSERT_EQ(rv, CKR_OK);
    for (uint32_t type : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        EXPECT_FALSE(k->attributes().flag(type, true)) << std::hex << type;
    uint32_t bits = 0;
    // The modulus is 128 bytes, so 128 × 8 gives the expected 1024 bits.
    EXPECT_EQ(k->object_rsa_bits(bits), CKR_OK);
    EXPECT_EQ(bits, 1024u);
}

TEST(Object, ModificationRules) {
    const std::vector<uint8_t> n(128, 0xA5);
    inner_builder priv;
    priv.u32(CKA_CLASS, CKO_PRIVATE_KEY).raw(CKA_MODULUS, n).raw(CKA_PRIVATE_EXPONENT, n);
    CK_RV rv = CKR_OK;
    // A private key is created at level 3 because a private key cannot be created at level 1, as
    // the failure table shows.
    auto key = from_template(priv, 3, rv);
    ASSERT_EQ(rv, CKR_OK);

    struct modify_case {
        const char* name;
        uint32_t level;
        std::function<void(inner_builder&)> fill;
        CK_RV expected;
    } const cases[] = {
        {"label at RW user", 3, [](inner_builder& b) { b.text(CKA_LABEL, "new"); }, CKR_OK},
        {"private object at RW public", 1, [](inner_builder& b) { b.text(CKA_LABEL, "new"); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"not modifiable type", 3, [](inner_builder& b) { b.u32(CKA_KEY_TYPE, 3); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive off", 3, [](inner_builder& b) { b.flag(CKA_SENSITIVE, false); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"extractable on", 3, [](inner_builder& b) { b.flag(CKA_EXTRACTABLE, true); },
         CKR_ATTRIBUTE_READ_ONLY},
        {"one bad entry spoils all", 3,
         [](inner_builder& b) { b.text(CKA_ID, "id").u32(CKA_CLASS, 4); }, CKR_ATTRIBUTE_READ_ONLY},
    };
    // Every refused case below must leave the key as it was; the final CKA_ID check depends on
    // that.
    for (const auto& c : cases) {
        inner_builder b;
        c.fill(b);
        // The private key can be changed at level 3 but not at level 1, since a private object is
        // not writable at the public level.
        EXPECT_EQ(key->object_modify_attributes(c.level, b.data(), b.size()), c.expected) << c.name;
    }
    // The last case paired a valid CKA_ID with a class change; the refusal of the class entry must
    // prevent the CKA_ID entry from being stored.
    EXPECT_FALSE(key->attributes().has(CKA_ID)); // nothing applied when a check failed

    // CKA_MODIFIABLE false refuses every change, even of CKA_LABEL.
    inner_builder data;
    data.u32(CKA_CLASS, CKO_DATA).flag(CKA_MODIFIABLE, false);
    auto d = from_template(data, 1, rv);
    ASSERT_EQ(rv, CKR_OK);
    inner_builder label;
    label.text(CKA_LABEL, "x");
    // Even at level 3, which could otherwise write this object, only one entry is passed and it is
    // refused.
    EXPECT_EQ(d->object_modify_attributes(3, label.data(), 1), CKR_ATTRIBUTE_READ_ONLY);

    // A protected object's secret value cannot be written where the class
    // lets CKA_VALUE change.
    inner_builder guarded;
    guarded.u32(CKA_CLASS, CKO_DATA).flag(CKA_SENSITIVE, true);
    auto g = from_template(guarded, 1, rv);
    ASSERT_EQ(rv, CKR_OK);
    inner_builder value;
    value.raw(CKA_VALUE, {1, 2, 3});
    // The code here is CKR_INFORMATION_SENSITIVE, not CKR_ATTRIBUTE_READ_ONLY, which separates
    // this refusal from the class rules.
    EXPECT_EQ(g->object_modify_attributes(1, value.data(), 1), CKR_INFORMATION_SENSITIVE);
}

TEST(Object, ReadRuleWithSensitivity) {
    const std::vector<uint8_t> n(128, 0xA5);
    inner_builder priv;
    priv.u32(CKA_CLASS, CKO_PRIVATE_KEY)
        .text(CKA_LABEL, "mine")
        .raw(CKA_MODULUS, n)
        .raw(CKA_PRIVATE_EXPONENT, n);
    CK_RV rv = CKR_OK;
    auto key = from_template(priv, 3, rv);
    ASSERT_EQ(rv, CKR_OK);

    char label[16] = {};
    // The buffer holds exactly 128 bytes, the length of the stored private exponent.
    uint8_t exponent[128];
    // One readable entry, one sensitive entry and one type the object does not hold.
    inner_attribute t[] = {
        {CKA_LABEL, label, sizeof label},
        {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
        {0x7FFF0001u, nullptr, 0},
    };
    EXPECT_EQ(key->object_read_attributes(t, 3), CKR_ATTRIBUTE_TYPE_INVALID); // the last failure
    // The readable label is copied and its length set to 4, as given in the template with no
    // terminator.
    EXPECT_EQ(t[0].length, 4u);
    EXPECT_EQ(std::string(label, 4), "mine");
    // Both the withheld sensitive value and the unknown type report their length as unavailable,
    // while the readable entry before them is still filled in.
    EXPECT_EQ(t[1].length, p11abi::inner_unavailable);
    EXPECT_EQ(t[2].length, p11abi::inner_unavailable);

    // The raw read does not apply the sensitivity rule but still checks the buffer size: 10 bytes
    // is too small for 128.
    inner_attribute raw[] = {{CKA_PRIVATE_EXPONENT, exponent, 10}};
    EXPECT_EQ(key->object_read_attributes_raw(raw, 1), CKR_BUFFER_TOO_SMALL);
    // The length must be reset before retrying, because the call is given the length stored in the
    // entry.
    raw[0].length = sizeof exponent;
    EXPECT_EQ(key->object_read_attributes_raw(raw, 1), CKR_OK);
    EXPECT_EQ(raw[0].length, 128u);
}

// Each combination of token and private flags is created and its kind and visibility checked
// against the table.
TEST(Object, StorageKindsAndLevels) {
    // Rows: kind 1..4; columns: levels 0..5.
    const bool admitted[4][6] = {
        {true, true, true, true, true, true},     // public session
        {false, false, true, true, false, true},  // private session
        {false, true, false, true, true, true},   // public token
        {false, false, false, true, false, true}, // private token
    };
    for (int token = 0; token < 2; ++token) {
        for (int priv = 0; priv < 2; ++priv) {
            inner_builder b;
            b.flag(CKA_TOKEN, token != 0).flag(CKA_PRIVATE, priv != 0);
            CK_RV rv = CKR_OK;
            // create takes the class directly instead of reading it from the template; owner
            // session 0 is used and rv is passed by pointer.
            auto o = pkcs11_object::create(0, CKO_DATA, b.data(), b.size(), &rv);
            ASSERT_EQ(rv, CKR_OK);
            const uint32_t kind = o->object_storage_kind();
            // For example, token 1 and private 0 gives 1 + 0 + 2 = 3, the public token row.
            EXPECT_EQ(kind, 1u + priv + 2u * token);
            for (uint32_t level = 0; level < 6; ++level)
                EXPECT_EQ(o->object_visible_at(level), admitted[kind - 1][level])
                    << kind << "@" << level;
        }
    }
}

TEST(Object, HandlesAreDistinctNonZeroAndNotReused) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
        inner_builder b;
        CK_RV rv = CKR_OK;
        auto o = pkcs11_object::create(0, CKO_DATA, b.data(), b.size(), &rv); // freed at once
        ASSERT_NE(o, nullptr);
        EXPECT_NE(o->handle(), 0u);
        // Each object is destroyed at the end of its iteration, so a freed handle handed out again
        // would show up as a duplicate here.
        EXPECT_TRUE(seen.insert(o->handle()).second) << "handle reused";
        // A clone is expected to get its own new handle rather than sharing the original's.
        auto copy = o->clone();
        EXPECT_TRUE(seen.insert(copy->handle()).second) << "clone shares a handle";
    }
}

TEST(Object, StreamRoundTripRebuildsClassAndVerifier) {
    inner_builder b;
    b.u32(CKA_CLASS, CKO_SECRET_KEY).raw(CKA_VALUE, std::vector<uint8_t>(16, 9));
    CK_RV rv = CKR_OK;
    auto key = from_template(b, 1, rv);
    ASSERT_EQ(rv, CKR_OK);
    uint32_t length = 0;
    // A null buffer makes the call only store the required size in length; the second call then
    // fills a buffer of that size.
    ASSERT_EQ(key->object_save_stream(nullptr, &length), CKR_OK);
    std::vector<uint8_t> stream(length);
    ASSERT_EQ(key->object_save_stream(stream.data(), &length), CKR_OK);

    // Loading rebuilds the object from the bytes alone; the class and verifier checks that follow
    // show both are restored by the load.
    auto loaded = pkcs11_object::from_stream(stream.data(), &length, rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(loaded->object_class(), CKO_SECRET_KEY);
    ASSERT_NE(loaded->verifier(), nullptr);
    // A loaded object gets a fresh handle, not the one it was saved under.
    EXPECT_NE(loaded->handle(), key->handle());
    EXPECT_EQ(loaded->attributes().find(CKA_VALUE)->value, std::vector<uint8_t>(16, 9));

    // No CKA_CLASS in the stream: no object.
    std::vector<uint8_t> no_class = {0x03, 0, 0, 0, 1, 0, 0, 0, 'x'};
    // The whole vector's size is passed by pointer, as from_stream takes the length.
    auto l2 = static_cast<uint32_t>(no_class.size());
    EXPECT_EQ(pkcs11_object::from_stream(no_class.data(), &l2, rv), nullptr);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
}

// One list of integer-valued types serves the stored form and the boundary:
// any of them, stored from a value shorter than 4 bytes, is read back by a
// caller as a full-width CK_ULONG (a stored integer of another length would
// be reported unavailable).
TEST(Object, EveryIntegerAttributeIsStoredAsTheBoundaryReadsIt) {
    for (const uint32_t type : p11abi::integer_attribute_types) {
        SCOPED_TRACE(type);
        // A data object with an empty template; the result-code argument is left out here.
        auto o = pkcs11_object::create(0, CKO_DATA, nullptr, 0);
        ASSERT_NE(o, nullptr);
        // Two bytes, 0x34 then 0x12, are expected to read back as 0x1234, so the low byte comes
        // first.
        const uint8_t two[2] = {0x34, 0x12};
        o->object_set_attribute(type, two, 2);
        // All bits start set, so the exact match below also shows that the bytes above the two
        // stored ones are cleared.
        CK_ULONG value = ~0UL;
        CK_ATTRIBUTE t{type, &value, sizeof value};
        p11abi::inner_template out;
        // The caller's CK_ATTRIBUTE is converted to the inner form, read raw, then written back by
        // finish_output, which is why t and value are checked only after it.
        ASSERT_EQ(p11abi::inner_template::for_output(&t, 1, out), CKR_OK);
        ASSERT_EQ(o->object_read_attributes_raw(out.data(), 1), CKR_OK);
        out.finish_output();
        // The reported length is the full CK_ULONG width, not the 2 bytes that were stored.
        EXPECT_EQ(t.ulValueLen, sizeof(CK_ULONG));
        EXPECT_EQ(value, 0x1234u);
    }
}

} // namespace
