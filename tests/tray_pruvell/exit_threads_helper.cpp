// A process that ends while a detached thread of its own is still at work, as
// Qt's threads are when a process ends. Once main has returned, the process
// writes "exiting" to its standard output; its thread waits for a byte on its
// standard input (which the test sends only after that line), works a while
// longer and then writes the file argv[1]. So the thread's work ends only
// after main has returned, and lasts well beyond the process's own end unless
// the wait at exit holds the process for it.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ExitThreads.h"

namespace {

void say_exiting() {
    static constexpr char line[] = "exiting\n";
    (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
}

} // namespace

int main(int argc, char** argv) {
    pruvell::WaitForThreadsAtExit();
    if (argc < 2) return 2;
    const std::string path = argv[1];
    std::thread([path] {
        char go = 0;
        if (::read(STDIN_FILENO, &go, 1) != 1) return;
        // The last of the thread's work, still in progress when the process
        // ends: a few tenths of a second, well within the second the wait at
        // exit gives the process's threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(path) << "ended\n";
    }).detach();
    // Registered after the wait at exit, so it runs before it.
    std::atexit(say_exiting);
    return 0;
}
