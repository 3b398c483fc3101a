// The wipe of a local buffer that holds a PIN or key bytes (a key's value, a
// private key's components, derived key bytes), whichever way its scope is
// left: an early return or an exception as much as the last line.
//
// The wipe is mbedtls_platform_zeroize. A memset, fill(0) or `= {}` of a
// buffer that is never read again is a dead store the compiler may remove;
// this one it keeps.
#pragma once

#include <mbedtls/platform_util.h>

#include <cstddef>

// Declared right after the buffer it wipes, so that it goes first. The buffer
// must not move or grow while the guard holds it (a vector sized once, then
// written in place).
class wipe_on_exit {
  public:
    [[nodiscard]] wipe_on_exit(void* p, size_t n) noexcept : p_(p), n_(n) {}
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;
    ~wipe_on_exit() noexcept { mbedtls_platform_zeroize(p_, n_); }

  private:
    void* p_;
    size_t n_;
};
