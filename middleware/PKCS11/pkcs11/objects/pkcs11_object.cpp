/*
 * Creates, copies, loads and edits single PKCS#11 objects, each kept as an attribute list with a
 * cached class, a template verifier, a handle and an owning session. Creation runs in a fixed
 * order: template check, class defaults, the caller's entries, then a verifier built for the
 * class. create_from_template adds session-level admission, the verifier's creation check and RSA
 * number cleanup. Reads and changes go through the attribute list, and CKA_SENSITIVE and
 * CKA_EXTRACTABLE decide whether secret values may be read or changed. The verifier reads the
 * attribute list, so any step that replaces the list drops the verifier first and rebuilds it
 * afterwards.
 */
#include "pkcs11_object.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <span>

#include "byte_order.h"
#include "wipe.h"

namespace {

// One default attribute of a class template.
struct default_attribute {
    // Picks how apply_class_defaults encodes the entry: one byte, four bytes, NUL-terminated text,
    // zero length, or eight zero bytes.
    enum class kind { boolean, integer, text, empty, date } form;
    uint32_t type;
    uint32_t number = 0;        // boolean or integer value
    const char* text = nullptr; // stored with its NUL
};

using K = default_attribute::kind;

// Each table is applied in its own order before any template entry is set.
constexpr default_attribute data_defaults[] = {
    {K::integer, CKA_CLASS, CKO_DATA},
    {K::boolean, CKA_TOKEN, 0},
    {K::text, CKA_LABEL, 0, "A data object"},
    {K::boolean, CKA_PRIVATE, 0},
    {K::boolean, CKA_MODIFIABLE, 1},
    {K::text, CKA_APPLICATION, 0, ""},
    {K::empty, CKA_OBJECT_ID},
};
// This table has no CKA_CLASS entry, so a certificate's CKA_CLASS attribute comes only from the
// caller's template entries.
constexpr default_attribute cert_defaults[] = {
    {K::boolean, CKA_TRUSTED, 1},  {K::boolean, CKA_PRIVATE, 0},
    {K::boolean, CKA_TOKEN, 0},    {K::text, CKA_LABEL, 0, "A certificate object"},
    {K::integer, CKA_KEY_TYPE, 0}, {K::boolean, CKA_MODIFIABLE, 1},
};
constexpr default_attribute public_key_defaults[] = {
    {K::integer, CKA_CLASS, CKO_PUBLIC_KEY},
    {K::boolean, CKA_TOKEN, 0},
    {K::text, CKA_LABEL, 0, "A public object"},
    {K::boolean, CKA_PRIVATE, 0},
    {K::boolean, CKA_MODIFIABLE, 1},
    {K::integer, CKA_KEY_TYPE, CKK_RSA},
    {K::empty, CKA_SUBJECT},
    {K::date, CKA_START_DATE},
    {K::date, CKA_END_DATE},
    {K::boolean, CKA_DERIVE, 0},
    {K::boolean, CKA_ENCRYPT, 1},
    {K::boolean, CKA_VERIFY, 1},
    {K::boolean, CKA_VERIFY_RECOVER, 1},
    {K::boolean, CKA_WRAP, 1},
    {K::boolean, CKA_TRUSTED, 0},
};
constexpr default_attribute private_key_defaults[] = {
    {K::integer, CKA_CLASS, CKO_PRIVATE_KEY},
    {K::boolean, CKA_TOKEN, 0},
    {K::text, CKA_LABEL, 0, "A private object"},
    {K::boolean, CKA_PRIVATE, 1},
    {K::boolean, CKA_MODIFIABLE, 1},
    {K::integer, CKA_KEY_TYPE, CKK_RSA},
    {K::date, CKA_START_DATE},
    {K::date, CKA_END_DATE},
    {K::boolean, CKA_DERIVE, 0},
    {K::empty, CKA_SUBJECT},
    {K::boolean, CKA_SENSITIVE, 1},
    {K::boolean, CKA_DECRYPT, 1},
    {K::boolean, CKA_SIGN, 1},
    {K::boolean, CKA_SIGN_RECOVER, 1},
    {K::boolean, CKA_UNWRAP, 1},
    {K::boolean, CKA_EXTRACTABLE, 0},
    {K::boolean, CKA_ALWAYS_SENSITIVE, 1},
    {K::boolean, CKA_NEVER_EXTRACTABLE, 1},
    {K::boolean, CKA_WRAP_WITH_TRUSTED, 0},
    {K::boolean, CKA_ALWAYS_AUTHENTICATE, 0},
};
constexpr default_attribute secret_key_defaults[] = {
    {K::integer, CKA_CLASS, CKO_SECRET_KEY},
    {K::boolean, CKA_TOKEN, 0},
    {K::text, CKA_LABEL, 0, "A secret object"},
    {K::boolean, CKA_PRIVATE, 0},
    {K::boolean, CKA_MODIFIABLE, 1},
    {K::integer, CKA_KEY_TYPE, CKK_RSA},
    {K::empty, CKA_ID},
    {K::date, CKA_START_DATE},
    {K::date, CKA_END_DATE},
    {K::boolean, CKA_DERIVE, 0},
    {K::boolean, CKA_SENSITIVE, 0},
    {K::boolean, CKA_ENCRYPT, 1},
    {K::boolean, CKA_DECRYPT, 1},
    {K::boolean, CKA_SIGN, 0},
    {K::boolean, CKA_VERIFY, 0},
    {K::boolean, CKA_WRAP, 1},
    {K::boolean, CKA_UNWRAP, 1},
    {K::boolean, CKA_EXTRACTABLE, 0},
    {K::boolean, CKA_ALWAYS_SENSITIVE, 1},
    {K::boolean, CKA_NEVER_EXTRACTABLE, 1},
    {K::boolean, CKA_TRUSTED, 0},
    {K::boolean, CKA_WRAP_WITH_TRUSTED, 0},
    {K::boolean, CKA_ALWAYS_AUTHENTICATE, 0},
};

// Any class outside the five listed gets an empty span, so no defaults are applied for it.
std::span<const default_attribute> class_defaults(int64_t object_class) {
    switch (object_class) {
    case CKO_DATA:
        return data_defaults;
    case CKO_CERTIFICATE:
        return cert_defaults;
    case CKO_PUBLIC_KEY:
        return public_key_defaults;
    case CKO_PRIVATE_KEY:
        return private_key_defaults;
    case CKO_SECRET_KEY:
        return secret_key_defaults;
    default:
        return {};
    }
}

// This admits the standard class codes 0 through CKO_SECRET_KEY (data, certificate, public,
// private, secret key); -1, the "unknown" cache value, fails here.
bool is_known_class(int64_t object_class) {
    return object_class >= 0 && object_class <= static_cast<int64_t>(CKO_SECRET_KEY);
}

// CKA_VALUE and the RSA private components (CKA_PRIVATE_EXPONENT ... CKA_COEFFICIENT).
bool is_secret_value(uint32_t type) {
    return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT);
}

// A linear scan that stops at the first entry of the type; with a count of zero it returns false.
bool template_has(const inner_attribute* entries, uint32_t count, uint32_t type) {
    for (uint32_t i = 0; i < count; ++i)
        if (entries[i].type == type) return true;
    return false;
}

// The key type must be exactly 4 bytes and equal CKK_RSA; any other length counts as not RSA, even
// if the class is a public or private key.
bool is_rsa_key(pkcs11_object& key) {
    const int64_t cls = key.object_class();
    const pkcs11_attribute* type = key.attributes().find(CKA_KEY_TYPE);
    return (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && type != nullptr &&
           type->length() == 4 && type->as_u32() == CKK_RSA;
}

// An RSA key's big integers without the leading zero bytes that many encoders
// put before a positive number (DER's INTEGER among them): the same numbers,
// in the bytes by which the module sizes the key (k bytes of modulus) and
// tells it from another. A value of zeros only is left for the checks to refuse.
void drop_leading_zeros_of_rsa_integers(pkcs11_object& key) {
    // For example, a 129-byte modulus beginning with 0x00 is stored as 128 bytes, which
    // object_rsa_bits then reads as 1024 bits.
    if (!is_rsa_key(key)) return;
    for (uint32_t t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                       CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        const pkcs11_attribute* a = key.attributes().find(t);
        if (a == nullptr) continue;
        const std::span<const uint8_t> bare = significant(a->value);
        // Values that are already bare, and values made only of zeros, are left untouched.
        if (bare.size() == a->value.size() || bare.empty()) continue;
        // A copy first: a value is not set from its own bytes.
        const secret_bytes number(bare.begin(), bare.end());
        // `a` points into the list that this call rewrites, so it is not used again after this
        // line.
        key.object_set_attribute(t, number.data(), static_cast<uint32_t>(number.size()));
    }
}

// An RSA key given a modulus or public exponent of zero (zero bytes only, or
// none): no operation could ever use it.
bool has_zero_rsa_number(pkcs11_object& key) {
    // Only the modulus and public exponent are checked; private components may be zero without
    // tripping this.
    if (!is_rsa_key(key)) return false;
    for (uint32_t t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT})
        if (const pkcs11_attribute* a = key.attributes().find(t);
            a != nullptr && significant(a->value).empty())
            return true;
    return false;
}

} // namespace

uint32_t next_object_handle() {
    // A counter of its own, apart from the session handles' range, so that a
    // session handle passed as an object handle names nothing.
    static std::atomic<uint32_t> counter{0x02000001u};
    // When the counter wraps from 0xFFFFFFFF it yields 0, which the loop skips so that no object
    // ever gets handle 0.
    uint32_t h = counter.fetch_add(1);
    while (h == 0)
        h = counter.fetch_add(1);
    return h;
}

// The text is appended to, not cleared first. An odd n is rounded down: n = 7 gives 3 bytes and
// therefore 6 hex digits.
void random_hex(std::string& text, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<uint8_t> bytes(n / 2);
    size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may return fewer bytes than asked for, so the loop continues from `got` until
        // the buffer is full or the call fails.
        const ssize_t r = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // If getrandom fails or returns nothing, the bytes still missing are filled from
    // std::random_device.
    if (got < bytes.size()) {
        std::random_device rd;
        for (size_t i = got; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(rd());
    }
    for (uint8_t b : bytes) {
        // The high nibble comes first, so the byte 0x3A becomes "3a".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
}

pkcs11_object::pkcs11_object() : handle_(next_object_handle()) {}

pkcs11_object::~pkcs11_object() {
    verifier_.reset(); // it reads the attribute list: gone first
}

CK_RV pkcs11_object::apply_class_defaults() {
    // In create, cached_class_ has already been set, so this returns the caller's class rather
    // than reading the list.
    const int64_t cls = object_class();
    if (!is_known_class(cls)) return CKR_TEMPLATE_INCOMPLETE;
    static constexpr uint8_t zero_date[8] = {};
    for (const default_attribute& d : class_defaults(cls)) {
        switch (d.form) {
        case K::boolean: {
            // For example, CKA_MODIFIABLE with number 1 is stored as the single byte 0x01.
            const uint8_t b = static_cast<uint8_t>(d.number);
            attributes_.set(d.type, &b, 1);
            break;
        }
        case K::integer:
            // The four bytes of the uint32_t are stored in host byte order.
            attributes_.set(d.type, &d.number, 4);
            break;
        case K::text:
            // The length includes the NUL, so "A data object" is stored as 14 bytes.
            attributes_.set(d.type, d.text, static_cast<uint32_t>(std::strlen(d.text) + 1));
            break;
        case K::empty:
            attributes_.set(d.type, nullptr, 0);
            break;
        case K::date:
            attributes_.set(d.type, zero_date, sizeof zero_date);
            break;
        }
    }
    return CKR_OK;
}

std::shared_ptr<pkcs11_object> pkcs11_object::create(uint32_t owner_session, int64_t object_class,
                                                     const inner_attribute* entries, uint32_t count,
                                                     CK_RV* rv) {
    CK_RV local = CKR_OK;
    // When the caller passes no rv, the codes go to a local variable, so each step can still
    // assign and test the result the same way.
    CK_RV& result = rv != nullptr ? *rv : local;
    if ((result = new_object_template_check(entries, count)) != CKR_OK) return nullptr;
    std::shared_ptr<pkcs11_object> object(new pkcs11_object());
    // The class must be cached before apply_class_defaults, because the list is still empty and
    // could not supply it.
    object->cached_class_ = object_class;
    if ((result = object->apply_class_defaults()) != CKR_OK) return nullptr;
    // Template entries are set after the defaults, so they come later in the attribute list.
    object->object_set_attributes(entries, count);
    if ((result = object->object_build_verifier()) != CKR_OK) return nullptr;
    // The owner is set only on success; failed objects are dropped together with their shared_ptr.
    object->owner_session_ = owner_session;
    return object;
}

std::shared_ptr<pkcs11_object> pkcs11_object::create_from_template(uint32_t owner_session,
                                                                   uint32_t level,
                                                                   const inner_attribute* entries,
                                                                   uint32_t count, CK_RV& rv) {
    if ((rv = new_object_template_check(entries, count)) != CKR_OK) return nullptr;
    // The class is taken from the first CKA_CLASS entry only. If that entry is not exactly 4
    // bytes, cls stays -1 and create fails below.
    int64_t cls = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].type != CKA_CLASS) continue;
        if (entries[i].length == 4) {
            uint32_t v;
            std::memcpy(&v, entries[i].value, 4);
            cls = v;
        }
        break;
    }
    std::shared_ptr<pkcs11_object> object = create(owner_session, cls, entries, count, &rv);
    if (object == nullptr) {
        // Whatever create reported is replaced here by CKR_TEMPLATE_INCOMPLETE.
        rv = CKR_TEMPLATE_INCOMPLETE;
        return nullptr;
    }
    // Admission is checked on the finished object, because CKA_TOKEN and CKA_PRIVATE may come from
    // either the defaults or the template.
    if (!object->object_visible_at(level)) {
        rv = CKR_SESSION_READ_ONLY;
        return nullptr;
    }
    if ((rv = object->verifier_->check_create()) != CKR_OK) return nullptr;
    // Leading zeros are stripped only after check_create has passed, and before the zero-number
    // test, so a modulus of all zero bytes is still refused.
    drop_leading_zeros_of_rsa_integers(*object);
    // A private key of the token goes to the card's import, which refuses
    // such numbers itself (before anything reaches the card).
    const bool imported = object->object_is_token() && object->object_class() == CKO_PRIVATE_KEY;
    if (!imported && has_zero_rsa_number(*object)) {
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
        return nullptr;
    }
    const uint8_t no = 0;
    // These flags are set after every check, so caller entries for them are overwritten.
    switch (object->object_class()) {
    case CKO_PUBLIC_KEY:
        object->object_set_attribute(CKA_LOCAL, &no, 1);
        break;
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY:
        object->object_set_attribute(CKA_LOCAL, &no, 1);
        object->object_set_attribute(CKA_ALWAYS_SENSITIVE, &no, 1);
        object->object_set_attribute(CKA_NEVER_EXTRACTABLE, &no, 1);
        break;
    default:
        break;
    }
    rv = CKR_OK;
    return object;
}

std::shared_ptr<pkcs11_object> pkcs11_object::clone() const {
    // The copy gets a fresh handle, and its class cache starts at -1, so object_build_verifier
    // reads CKA_CLASS from the copied list.
    std::shared_ptr<pkcs11_object> copy(new pkcs11_object());
    // Records are copied in list order, so duplicates and their order are kept.
    for (const pkcs11_attribute& a : attributes_.records())
        copy->attributes_.set(a.type, a.value.data(), a.length());
    if (copy->object_build_verifier() != CKR_OK) return nullptr;
    return copy;
}

std::shared_ptr<pkcs11_object> pkcs11_object::from_stream(const uint8_t* bytes, uint32_t* length,
                                                          CK_RV& rv) {
    std::shared_ptr<pkcs11_object> object(new pkcs11_object());
    // The object is dropped on failure, so its new handle is used up but never handed out.
    rv = object->object_load_stream(bytes, length);
    return rv == CKR_OK ? object : nullptr;
}

CK_RV pkcs11_object::object_save_stream(uint8_t* buffer, uint32_t* length) const {
    return attributes_.stream_write(buffer, length);
}

CK_RV pkcs11_object::object_load_stream(const uint8_t* bytes, uint32_t* length) {
    (void)attributes_.stream_read(bytes, length); // a cut stream keeps what came before the cut
    const pkcs11_attribute* cls = attributes_.find(CKA_CLASS);
    if (cls == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (cls->length() > 4) return CKR_BUFFER_TOO_SMALL;
    // A class value of up to 4 bytes is read with as_u32.
    cached_class_ = cls->as_u32();
    return object_build_verifier();
}

int64_t pkcs11_object::object_class() {
    // A missing CKA_CLASS, or one not exactly 4 bytes, leaves the cache at -1, and the list is
    // read again on the next call.
    if (cached_class_ == -1) {
        if (const pkcs11_attribute* a = attributes_.find(CKA_CLASS);
            a != nullptr && a->length() == 4)
            cached_class_ = a->as_u32();
    }
    return cached_class_;
}

CK_RV pkcs11_object::object_take_content(pkcs11_object& fresh) {
    // Both verifiers read their own attribute lists: they go first.
    verifier_.reset();
    fresh.verifier_.reset();
    // The handle, owner session and verifier pointer are not moved, so callers holding this handle
    // now see the new content.
    attributes_ = std::move(fresh.attributes_);
    fresh.attributes_ = pkcs11_attribute_mgr{};
    // Both caches are reset so that the class is read again from the moved lists rather than kept
    // from before.
    cached_class_ = -1;
    fresh.cached_class_ = -1;
    return object_build_verifier();
}

CK_RV pkcs11_object::object_build_verifier() {
    // The old verifier is reset first, so on an unknown class verifier_ stays null and
    // object_modify_attributes refuses every change.
    verifier_.reset();
    const int64_t cls = object_class();
    if (!is_known_class(cls)) return CKR_TEMPLATE_INCOMPLETE;
    verifier_ = make_object_verifier(static_cast<uint32_t>(cls), attributes_);
    return CKR_OK;
}

uint32_t pkcs11_object::object_storage_kind() const {
    const bool token = attributes_.flag(CKA_TOKEN);
    const bool priv = attributes_.flag(CKA_PRIVATE);
    // Token objects get 3 and session objects 1, plus 1 if private: a private token object gives
    // storage_private_token (4).
    return (token ? storage_public_token : storage_public_session) + (priv ? 1 : 0);
}

bool pkcs11_object::object_visible_at(uint32_t level) const {
    const uint32_t kind = object_storage_kind();
    switch (level) {
    // Level 0 admits only public session objects. Levels 1 and 4 add public token objects. Level 2
    // admits public and private session objects. Any other level admits everything.
    case 0:
        return kind == storage_public_session;
    case 1:
    case 4:
        return kind == storage_public_session || kind == storage_public_token;
    case 2:
        return kind == storage_public_session || kind == storage_private_session;
    default:
        return true;
    }
}

CK_RV pkcs11_object::object_modify_attributes(uint32_t level, const inner_attribute* entries,
                                              uint32_t count) {
    // Every check runs before anything is written, so a refused template leaves the object
    // unchanged.
    if (CK_RV rv = template_check(entries, count); rv != CKR_OK) return rv;
    if (!object_visible_at(level)) return CKR_ATTRIBUTE_READ_ONLY;
    // The CKA_MODIFIABLE check applies only when that value is at most 1 byte long; a missing or
    // longer CKA_MODIFIABLE lets the verifier decide.
    if (const pkcs11_attribute* m = attributes_.find(CKA_MODIFIABLE);
        m != nullptr && m->length() <= 1 && !attributes_.flag(CKA_MODIFIABLE))
        return CKR_ATTRIBUTE_READ_ONLY;
    if (verifier_ == nullptr || !verifier_->verifier_template_modifiable(level, entries, count))
        return CKR_ATTRIBUTE_READ_ONLY;
    // On a protected object, any entry for CKA_VALUE or an RSA private component refuses the whole
    // template.
    if (is_protected()) {
        for (uint32_t i = 0; i < count; ++i)
            if (is_secret_value(entries[i].type)) return CKR_INFORMATION_SENSITIVE;
    }
    object_set_attributes(entries, count);
    return CKR_OK;
}

bool pkcs11_object::object_update_needs_store(const inner_attribute* entries,
                                              uint32_t count) const {
    if (!object_is_token()) return false;
    // The cached field is read directly because this method is const. A class still at -1 falls to
    // the default case and counts as needing a store.
    switch (cached_class_) {
    case CKO_DATA:
    case CKO_SECRET_KEY:
        return true;
    case CKO_CERTIFICATE:
        return template_has(entries, count, CKA_VALUE);
    case CKO_PRIVATE_KEY:
        return template_has(entries, count, CKA_MODULUS);
    case CKO_PUBLIC_KEY:
        return false;
    default:
        return true;
    }
}

CK_RV pkcs11_object::read_attributes(inner_attribute* entries, uint32_t count,
                                     bool sensitivity_rule) const {
    // A null array with a count of zero is allowed and returns CKR_OK.
    if (entries == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    const bool protect = sensitivity_rule && is_protected();
    for (uint32_t i = 0; i < count; ++i) {
        inner_attribute& e = entries[i];
        const pkcs11_attribute* a = attributes_.find(e.type);
        if (a == nullptr) {
            e.length = p11abi::inner_unavailable;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (protect && is_secret_value(e.type)) {
            e.length = p11abi::inner_unavailable;
            result = CKR_ATTRIBUTE_SENSITIVE;
        } else if (e.value != nullptr) {
            // A buffer that is too small gets the unavailable length rather than the needed size,
            // and processing moves on to the next entry.
            if (e.length < a->length()) {
                e.length = p11abi::inner_unavailable;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                if (a->length() != 0) std::memcpy(e.value, a->value.data(), a->length());
                e.length = a->length();
            }
        } else {
            // A null value pointer is a size query: the entry's length is set to the stored length
            // and nothing is copied.
            e.length = a->length();
        }
    }
    return result;
}

CK_RV pkcs11_object::object_read_attributes(inner_attribute* entries, uint32_t count) const {
    return read_attributes(entries, count, true);
}

CK_RV pkcs11_object::object_read_attributes_raw(inner_attribute* entries, uint32_t count) const {
    return read_attributes(entries, count, false);
}

CK_RV pkcs11_object::object_read_attribute(uint32_t type, void* buffer, uint32_t capacity) const {
    const pkcs11_attribute* a = attributes_.find(type);
    if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A null buffer only tests whether the attribute exists; no length is reported back.
    if (buffer == nullptr) return CKR_OK;
    if (capacity < a->length()) return CKR_BUFFER_TOO_SMALL;
    if (a->length() != 0) std::memcpy(buffer, a->value.data(), a->length());
    return CKR_OK;
}

void pkcs11_object::object_set_attributes(const inner_attribute* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        attributes_.set(entries[i]);
}

void pkcs11_object::object_set_attribute(uint32_t type, const void* bytes, uint32_t length) {
    attributes_.set(type, bytes, length);
}

bool pkcs11_object::object_matches_template(const inner_attribute* entries, uint32_t count) const {
    for (uint32_t i = 0; i < count; ++i) {
        const pkcs11_attribute* a = attributes_.find(entries[i].type);
        // A template with a count of zero matches every object.
        if (a == nullptr || !attribute_match(*a, entries[i])) return false;
    }
    return true;
}

CK_RV pkcs11_object::object_rsa_bits(uint32_t& bits) const {
    if (const pkcs11_attribute* a = attributes_.find(CKA_MODULUS_BITS);
        a != nullptr && a->length() <= 4) {
        bits = a->as_u32();
        return bits == 1024 || bits == 2048 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    }
    if (const pkcs11_attribute* m = attributes_.find(CKA_MODULUS)) {
        // For example, a 256-byte modulus gives 2048. After leading zeros are stripped, a 129-byte
        // encoded modulus gives 1024.
        bits = m->length() * 8;
        return bits == 1024 || bits == 2048 ? CKR_OK : CKR_KEY_SIZE_RANGE;
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

uint32_t pkcs11_object::object_key_spec() const {
    const pkcs11_attribute* a = attributes_.find(ZELT_CKA_KEY_SPEC);
    // If the attribute is missing, or is not exactly 4 bytes, the key spec is taken as 1, which
    // object_is_signature_key reads as not 2.
    return a != nullptr && a->length() == 4 ? a->as_u32() : 1;
}

void pkcs11_object::object_ensure_key_spec() {
    const pkcs11_attribute* a = attributes_.find(ZELT_CKA_KEY_SPEC);
    // Any existing value of up to 4 bytes is kept, even if it is shorter than 4 bytes and
    // object_key_spec would still read it as 1. Only a missing value or one longer than 4 bytes is
    // replaced.
    if (a != nullptr && a->length() <= 4) return;
    const uint32_t exchange = 1;
    attributes_.set(ZELT_CKA_KEY_SPEC, &exchange, 4);
}

bool pkcs11_object::object_needs_value_load() {
    const auto nonempty = [this](uint32_t type) {
        const pkcs11_attribute* a = attributes_.find(type);
        return a != nullptr && a->length() != 0;
    };
    switch (object_class()) {
    case CKO_DATA:
        // Data objects need a load when CKA_VALUE is absent or empty, but certificates only when
        // it is absent, so an empty certificate value counts as loaded.
        return !nonempty(CKA_VALUE);
    case CKO_CERTIFICATE:
        return !attributes_.has(CKA_VALUE);
    case CKO_PUBLIC_KEY:
        return !attributes_.has(CKA_MODULUS);
    case CKO_PRIVATE_KEY:
        // A private key needs a load only when both CKA_MODULUS and ZELT_CKA_SM2_ZA are missing or
        // empty.
        return !nonempty(CKA_MODULUS) && !nonempty(ZELT_CKA_SM2_ZA);
    default:
        return false;
    }
}
