/*
 * Keeps a token's objects as shared pointers in insertion order and looks them up by handle with a
 * linear scan. The purge and take methods remove objects by class, privacy or owning session.
 * Holders of other shared pointers keep those objects alive after removal. pkcs11_object_finder
 * holds a copied search template and walks the list in batches. Between batches it remembers the
 * handle of the next object to examine rather than an index, so a search resumes correctly after
 * removals and ends once that object is gone.
 */
#include "pkcs11_object_mgr.h"

#include <algorithm>
#include <cstring>

size_t pkcs11_object_mgr::add(std::shared_ptr<pkcs11_object> object) {
    list_.push_back(std::move(object));
    // The return value is the list size after the insert, which is the new object's 1-based
    // position.
    return list_.size();
}

std::optional<size_t> pkcs11_object_mgr::index_of(uint32_t handle) const {
    for (size_t i = 0; i < list_.size(); ++i)
        if (list_[i]->handle() == handle) return i;
    return std::nullopt;
}

pkcs11_object* pkcs11_object_mgr::find(CK_OBJECT_HANDLE handle) const {
    return find_shared(handle).get();
}

std::shared_ptr<pkcs11_object> pkcs11_object_mgr::find_shared(CK_OBJECT_HANDLE handle) const {
    const auto h = p11abi::narrow_id(handle);
    // A handle that fails narrow_id, or is zero, never matches, because next_object_handle never
    // gives out 0.
    if (!h || *h == 0) return nullptr;
    const auto i = index_of(*h);
    return i ? list_[*i] : nullptr;
}

uint32_t pkcs11_object_mgr::object_mgr_remove(const pkcs11_object* object) {
    std::erase_if(list_,
                  [object](const std::shared_ptr<pkcs11_object>& o) { return o.get() == object; });
    // The return value is always 0, whether or not the object was in the list.
    return 0;
}

template <typename P> void pkcs11_object_mgr::purge_if(P predicate) {
    std::erase_if(list_, [&](const std::shared_ptr<pkcs11_object>& o) { return predicate(*o); });
}

void pkcs11_object_mgr::object_mgr_purge_session(uint32_t session_handle) {
    purge_if([&](const pkcs11_object& o) {
        // Token objects stay even when they are owned by the closing session.
        return !o.object_is_token() && o.owner_session() == session_handle;
    });
}

void pkcs11_object_mgr::object_mgr_purge_private() {
    purge_if([](pkcs11_object& o) {
        // Only private objects of the data class are removed; private keys and other private
        // objects stay.
        return o.attributes().flag(CKA_PRIVATE) && o.object_class() == CKO_DATA;
    });
}

void pkcs11_object_mgr::object_mgr_purge_key_objects() {
    purge_if([](pkcs11_object& o) {
        // Secret keys and data objects are not removed here.
        const int64_t c = o.object_class();
        return c == CKO_CERTIFICATE || c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY;
    });
}

void pkcs11_object_mgr::object_list_clear() {
    list_.clear();
}

std::vector<std::shared_ptr<pkcs11_object>>
pkcs11_object_mgr::take_if(const std::function<bool(pkcs11_object&)>& predicate) {
    std::vector<std::shared_ptr<pkcs11_object>> taken;
    // Objects are returned in list order, and every removed object is still alive through the
    // returned vector.
    std::erase_if(list_, [&](const std::shared_ptr<pkcs11_object>& o) {
        if (!predicate(*o)) return false;
        taken.push_back(o);
        return true;
    });
    return taken;
}

void pkcs11_object_mgr::replace_at(size_t index, std::shared_ptr<pkcs11_object> object) {
    // An index past the end is ignored without any error.
    if (index < list_.size()) list_[index] = std::move(object);
}

pkcs11_object* pkcs11_object_mgr::object_mgr_find_by_id(const pkcs11_object& object,
                                                        uint32_t object_class) const {
    const pkcs11_attribute* id = object.attributes().find(CKA_ID);
    // An object with no CKA_ID, or one longer than 256 bytes, finds nothing.
    if (id == nullptr || id->length() > 256) return nullptr;
    const inner_attribute wanted[2] = {
        {CKA_ID, const_cast<uint8_t*>(id->value.data()), id->length()},
        {CKA_CLASS, &object_class, 4},
    };
    for (const auto& o : list_)
        if (o->object_matches_template(wanted, 2)) return o.get();
    return nullptr;
}

// ---- search ----

bool object_searchable_at(uint32_t storage_kind, uint32_t level) {
    // Levels 0, 1 and 4 see only public objects. Levels 2 and 3 see every object. Any other level
    // sees nothing.
    switch (level) {
    case 0:
    case 1:
    case 4:
        return storage_kind == storage_public_session || storage_kind == storage_public_token;
    case 2:
    case 3:
        return true;
    default:
        return false;
    }
}

CK_RV pkcs11_object_finder::finder_init(const inner_attribute* entries, uint32_t count) {
    if (CK_RV rv = template_check(entries, count); rv != CKR_OK) return rv;
    template_.clear();
    wipe_and_clear(value_);
    next_object_.reset();
    // A new search resets the resume point and the done flag, so a second init restarts from the
    // front of the list.
    done_ = false;
    match_none_ = false;
    // A template with no entries matches every object. A template holding only CKA_VALUE still
    // goes through finder_match.
    match_all_ = count == 0;
    for (uint32_t i = 0; i < count; ++i) {
        const inner_attribute& e = entries[i];
        const auto* bytes = static_cast<const uint8_t*>(e.value);
        if (e.type == CKA_VALUE) {
            // Only the last CKA_VALUE entry is kept; it is compared separately in finder_match,
            // and any earlier one is wiped.
            wipe_and_clear(value_);
            value_.assign(bytes, bytes + e.length);
            continue;
        }
        // has_value records whether a value pointer was given, so an entry with a null pointer
        // stays distinct from one with a zero-length value.
        entry copy{e.type, e.value != nullptr, {}};
        if (e.length != 0) copy.value.assign(bytes, bytes + e.length);
        template_.push_back(std::move(copy));
    }
    initialised_ = true;
    return CKR_OK;
}

void pkcs11_object_finder::finder_init_empty() {
    template_.clear();
    wipe_and_clear(value_);
    next_object_.reset();
    match_all_ = false;
    // With match_none_ and done_ both set, walk returns zero objects on every call.
    match_none_ = true;
    done_ = true;
    initialised_ = true;
}

bool pkcs11_object_finder::finder_match(pkcs11_object& object, const value_loader& load) const {
    // An empty value_, meaning either no CKA_VALUE entry or an empty one, skips the value
    // comparison.
    if (value_.empty()) return true;
    // If a load is needed and there is no loader, or the loader fails, the object does not match.
    if (object.object_needs_value_load() && (!load || load(object) != CKR_OK)) return false;
    const pkcs11_attribute* v = object.attributes().find(CKA_VALUE);
    return v != nullptr && std::ranges::equal(v->value, value_);
}

bool pkcs11_object_finder::matches(pkcs11_object& object, const value_loader& load) const {
    if (match_none_) return false;
    if (match_all_) return true;
    static uint8_t no_bytes = 0;
    for (const entry& e : template_) {
        const inner_attribute wanted{
            e.type,
            e.has_value ? (e.value.empty() ? &no_bytes : const_cast<uint8_t*>(e.value.data()))
                        : nullptr,
            static_cast<uint32_t>(e.value.size())};
        if (!object.object_matches_template(&wanted, 1)) return false;
    }
    return finder_match(object, load);
}

template <typename Out>
CK_RV pkcs11_object_finder::walk(const pkcs11_object_mgr& objects, std::optional<uint32_t> level,
                                 Out* handles, uint32_t limit, uint32_t* count,
                                 const value_loader& load) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    *count = 0;
    if (!initialised_) return CKR_OPERATION_NOT_INITIALIZED;
    // A search already at its end, or a zero limit, returns a count of 0 and leaves the resume
    // point unchanged.
    if (done_ || limit == 0) return CKR_OK; // a zero limit neither writes nor moves
    size_t i = 0;
    if (next_object_) {
        const auto at = objects.index_of(*next_object_);
        if (!at) { // the object the search stood on is gone: the search ends
            next_object_.reset();
            done_ = true;
            return CKR_OK;
        }
        i = *at;
    }
    const auto& list = objects.objects();
    uint32_t taken = 0;
    // The loop stops at the limit. For example, with 100 objects that all match and a limit of 64,
    // the search resumes at list[64].
    while (i < list.size() && taken < limit) {
        // Hold the object for the step: a value load may change the list.
        const std::shared_ptr<pkcs11_object> object = list[i];
        ++i;
        if (level && !object_searchable_at(object->object_storage_kind(), *level)) continue;
        if (!matches(*object, load)) continue;
        // With null handles, matches are counted and the search still moves past them.
        if (handles != nullptr) handles[taken] = object->handle();
        ++taken;
    }
    if (i < list.size()) {
        next_object_ = list[i]->handle();
    } else {
        next_object_.reset();
    }
    // The search is done once the loop reaches the end of the list; a later call then returns 0.
    done_ = !next_object_.has_value();
    *count = taken;
    return CKR_OK;
}

CK_RV pkcs11_object_finder::finder_next(const pkcs11_object_mgr& objects, uint32_t* handles,
                                        uint32_t* count, const value_loader& load) {
    // There is no level filter, and each call returns at most 64 handles.
    return walk(objects, std::nullopt, handles, 64, count, load);
}

CK_RV pkcs11_object_finder::finder_next_visible(const pkcs11_object_mgr& objects, uint32_t level,
                                                CK_OBJECT_HANDLE* handles, uint32_t max,
                                                uint32_t* count, const value_loader& load) {
    // A null array with max 0 counts up to 65535 matches in a single call.
    const uint32_t limit = handles == nullptr && max == 0 ? 65535 : max;
    return walk(objects, std::optional<uint32_t>(level), handles, limit, count, load);
}
