// Catches heap blocks that are freed while they still hold a test secret.
//
// This binary replaces the global operator new and delete (freed_blocks.cpp):
// every block goes back to the heap through a scan for the secret, a cyclic
// run of eight distinct bytes that no other data here forms. The code under
// test gets the secret as its PIN, key, plain text or card reply; a block
// freed with a run of it left in it is a copy that was not wiped. Only blocks
// freed while a watch is alive are counted, and only a block about to be
// freed is read, never memory after it went back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace freed_blocks {

// Fills bytes with the secret, cyclically.
void fill_secret(std::span<uint8_t> bytes);
// Whether bytes hold a run of at least eight bytes of the secret (at any
// phase of the cycle).
bool holds_secret(std::span<const uint8_t> bytes);

// Counts, from its construction to its end, the freed blocks that still hold
// the secret. One watch at a time.
class watch {
  public:
    watch();
    // Counts also the freed blocks that hold all of `bytes` (8 to 64 of
    // them), in order: a copy that cannot be made of the secret, such as its
    // encipherment.
    explicit watch(std::span<const uint8_t> bytes);
    ~watch();
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    size_t blocks_with_secret() const;
};

} // namespace freed_blocks
