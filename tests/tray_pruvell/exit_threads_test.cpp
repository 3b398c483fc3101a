// The leak check at the end of a sanitizer build comes after the threads
// still ending (tray/ExitThreads.h): a thread that ends after main returned
// finishes its work before the process is gone.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "ExitThreads.h"
#include "test_env.h"

TEST(ExitThreads, a_thread_still_ending_at_exit_ends_before_the_process) {
#ifndef PRUVELL_LEAK_CHECK_AT_EXIT
    GTEST_SKIP() << "only builds with the leak check wait at exit";
#else
    traytest::user_dirs dirs;
    const std::string done = dirs.root() + "/thread-ended";
    std::string helper = EXIT_THREADS_HELPER_PATH;
    char* argv[] = {helper.data(), const_cast<char*>(done.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(traytest::read_text(done), "ended\n")
        << "the process ended before its last thread had ended";
#endif
}
