// The leak check at the end of a sanitizer build comes after the threads
// still ending (tray/ExitThreads.h): a thread that ends after main returned
// finishes its work before the process is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ExitThreads.h"
#include "test_env.h"

#ifdef PRUVELL_LEAK_CHECK_AT_EXIT
namespace {

// Closes a descriptor when its scope ends.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads from fd until `text` has come, at most timeout_ms in all between
// reads; what came, so a failure shows it.
std::string read_until(int fd, const std::string& text, int timeout_ms) {
    std::string got;
    while (got.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) break;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

} // namespace
#endif

TEST(ExitThreads, a_thread_still_ending_at_exit_ends_before_the_process) {
#ifndef PRUVELL_LEAK_CHECK_AT_EXIT
    GTEST_SKIP() << "only builds with the leak check wait at exit";
#else
    traytest::user_dirs dirs;
    const std::string done = dirs.root() + "/thread-ended";
    // The helper's standard input (a socket, so that a send to a process
    // already gone fails instead of raising SIGPIPE) and standard output.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
    const fd_guard to_helper{input[0]};
    fd_guard helper_in{input[1]};
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const fd_guard from_helper{output[0]};
    fd_guard helper_out{output[1]};

    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    posix_spawn_file_actions_adddup2(&actions, helper_in.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, helper_out.fd, STDOUT_FILENO);
    std::string helper = EXIT_THREADS_HELPER_PATH;
    char* argv[] = {helper.data(), const_cast<char*>(done.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // Only the helper holds its ends now: once it is gone, the pipe ends and
    // a send fails.
    for (fd_guard* end : {&helper_in, &helper_out}) {
        ::close(end->fd);
        end->fd = -1;
    }

    // Main has returned: only then may the thread end its work.
    EXPECT_EQ(read_until(from_helper.fd, "exiting\n", 10000), "exiting\n");
    const char go = 1;
    EXPECT_EQ(::send(to_helper.fd, &go, 1, MSG_NOSIGNAL), 1)
        << "the helper was gone before its thread could end";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(traytest::read_text(done), "ended\n")
        << "the process ended before its last thread had ended";
#endif
}
