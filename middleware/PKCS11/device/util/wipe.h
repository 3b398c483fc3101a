// Wiping of the library's copies of PINs, keys, session keys, private key
// components, what the card deciphered with a private key, and random bytes
// that become a key: on every way out of their scope (an early return as much
// as the last line), and whenever their storage is freed or replaced. The
// device layer and the PKCS#11 module share these.
//
// The wipe is mbedtls_platform_zeroize. A memset, fill(0) or `= {}` of a
// buffer that is never read again is a dead store the compiler may remove;
// this one it keeps.
#pragma once

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

inline void secure_wipe(void* p, size_t n) noexcept {
    if (p != nullptr && n != 0) mbedtls_platform_zeroize(p, n);
}

// Wipes a fixed buffer when its scope is left. Declared right after the
// buffer, so that it runs before the buffer goes. A buffer that changes size
// belongs in secret_bytes instead.
class wipe_scope {
  public:
    [[nodiscard]] wipe_scope(void* p, size_t n) noexcept : p_(p), n_(n) {}
    // The whole object: an array, a std::array or a record. Only for objects
    // that own no storage elsewhere (a vector's bytes are not in it).
    template <typename T>
    requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>)
        [[nodiscard]] explicit wipe_scope(T& object) noexcept
        : p_(&object), n_(sizeof object) {}
    wipe_scope(const wipe_scope&) = delete;
    wipe_scope& operator=(const wipe_scope&) = delete;
    ~wipe_scope() { secure_wipe(p_, n_); }

  private:
    void* p_;
    size_t n_;
};

// The allocator of buffers that hold such bytes and change size or outlive a
// call (a key's held cipher input, the transport's serialised command, an
// APDU's data and reply): every block is wiped whole before it goes back to
// the heap, so neither the block a growth leaves behind nor the last one
// keeps the bytes.
template <typename T> struct wipe_allocator {
    using value_type = T;

    wipe_allocator() noexcept = default;
    template <typename U> wipe_allocator(const wipe_allocator<U>&) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U> bool operator==(const wipe_allocator<U>&) const noexcept { return true; }
};

using secret_bytes = std::vector<uint8_t, wipe_allocator<uint8_t>>;

// Wipes the bytes a buffer holds before they are replaced in place: assign()
// or clear() alone leave the old bytes in the block it keeps.
inline void wipe_contents(secret_bytes& bytes) noexcept {
    secure_wipe(bytes.data(), bytes.size());
}

// Empties a buffer whose block stays for reuse.
inline void wipe_and_clear(secret_bytes& bytes) noexcept {
    wipe_contents(bytes);
    bytes.clear();
}
