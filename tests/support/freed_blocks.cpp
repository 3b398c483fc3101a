#include "freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace freed_blocks {

namespace {

constexpr std::array<uint8_t, 8> secret = {0x3C, 0xA5, 0x96, 0x5A, 0xC3, 0x69, 0x0F, 0xE1};

// Position of each byte in the secret, or -1.
constexpr std::array<int, 256> positions = [] {
    std::array<int, 256> p{};
    p.fill(-1);
    for (size_t i = 0; i < secret.size(); ++i)
        p[secret[i]] = static_cast<int>(i);
    return p;
}();

std::atomic<bool> watching{false};
std::atomic<size_t> seen{0};

// The watch's other bytes, set while no watch runs.
std::array<uint8_t, 64> also{};
size_t also_size = 0;

bool holds_also(std::span<const uint8_t> bytes) {
    if (also_size == 0) return false;
    const auto wanted = std::span<const uint8_t>(also).first(also_size);
    return !std::ranges::search(bytes, wanted).empty();
}

} // namespace

void fill_secret(std::span<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = secret[i % secret.size()];
}

bool holds_secret(std::span<const uint8_t> bytes) {
    size_t run = 0;
    int expected = -1;
    for (const uint8_t b : bytes) {
        const int at = positions[b];
        if (at < 0)
            run = 0;
        else
            run = at == expected ? run + 1 : 1;
        if (run >= secret.size()) return true;
        expected = at < 0 ? -1 : (at + 1) % static_cast<int>(secret.size());
    }
    return false;
}

watch::watch() {
    also_size = 0;
    seen = 0;
    watching = true;
}

watch::watch(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8 || bytes.size() > also.size()) std::abort(); // no test could pass
    std::ranges::copy(bytes, also.begin());
    also_size = bytes.size();
    seen = 0;
    watching = true;
}

watch::~watch() {
    watching = false;
    also_size = 0;
}

size_t watch::blocks_with_secret() const {
    return seen.load();
}

namespace {

// A new block starts zeroed up to the end the heap gives it: a block whose
// tail the code never writes then holds nothing of an earlier block (such as
// the watch's own test, which frees a copy unwiped), so a secret found in it
// was put there during its own life.
void* zeroed(void* p) noexcept {
    if (p != nullptr) std::memset(p, 0, malloc_usable_size(p));
    return p;
}

void* allocate_or_null(size_t n) noexcept {
    return zeroed(std::malloc(n != 0 ? n : 1));
}

void* allocate(size_t n) {
    void* p = allocate_or_null(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocate_aligned(size_t n, std::align_val_t alignment) {
    size_t a = static_cast<size_t>(alignment);
    if (a < sizeof(void*)) a = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, a, n != 0 ? n : 1) != 0) throw std::bad_alloc();
    return zeroed(p);
}

void* allocate_aligned_or_null(size_t n, std::align_val_t alignment) noexcept {
    try {
        return allocate_aligned(n, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// n: the size the block was asked for (a sized delete), or what the heap
// says the block holds.
void release(void* p, size_t n) noexcept {
    if (p == nullptr) return;
    const std::span<const uint8_t> block(static_cast<const uint8_t*>(p), n);
    if (watching.load() && (holds_secret(block) || holds_also(block))) ++seen;
    std::free(p);
}

void release(void* p) noexcept {
    if (p != nullptr) release(p, malloc_usable_size(p));
}

} // namespace

} // namespace freed_blocks

using freed_blocks::allocate;
using freed_blocks::allocate_aligned;
using freed_blocks::allocate_aligned_or_null;
using freed_blocks::allocate_or_null;
using freed_blocks::release;

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return allocate_or_null(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return allocate_or_null(n);
}
void* operator new(size_t n, std::align_val_t a) {
    return allocate_aligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    return allocate_aligned(n, a);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned_or_null(n, a);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned_or_null(n, a);
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t n) noexcept {
    release(p, n);
}
// An array's block may hold a count ahead of the elements: the heap's size.
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t n, std::align_val_t) noexcept {
    release(p, n);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
