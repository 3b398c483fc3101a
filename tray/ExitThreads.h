// The end of a process built with AddressSanitizer: its leak check waits for
// the threads that are still ending.
//
// Qt's own threads (its thread pool's, its D-Bus connection's) are detached.
// When the process ends, Qt asks each to stop and waits for its run to end,
// but the thread still frees its thread data as it exits. LeakSanitizer
// checks for leaks at exit: a thread still in that last step holds the only
// pointer to its data where the check no longer looks, and the data is
// reported as leaked (and the process ends with status 1), now and then and
// more often on a busy machine. Registered at the start of main, the wait
// below runs after the clean-up of Qt's statics and before the check (at-exit
// work runs in reverse order): until the process's other threads have ended,
// at most a second. Other builds end at once.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define PRUVELL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRUVELL_LEAK_CHECK_AT_EXIT 1
#endif
#endif

namespace pruvell {

namespace exit_threads_detail {

// The threads of this process, the caller's included (-1: not known).
inline int ThreadCount() {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

inline void WaitForOtherThreads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (ThreadCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace exit_threads_detail

// Call first thing in main, before any thread is started.
inline void WaitForThreadsAtExit() {
#ifdef PRUVELL_LEAK_CHECK_AT_EXIT
    std::atexit(exit_threads_detail::WaitForOtherThreads);
#endif
}

} // namespace pruvell
