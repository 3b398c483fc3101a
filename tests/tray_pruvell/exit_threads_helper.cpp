// A process that ends while a detached thread of its own is still at work, as
// Qt's threads are when a process ends: the thread writes the file argv[1] a
// moment after main has returned.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ExitThreads.h"

int main(int argc, char** argv) {
    pruvell::WaitForThreadsAtExit();
    if (argc < 2) return 2;
    const std::string path = argv[1];
    std::thread([path] {
        // Its work takes a tenth of a second: long after main has returned
        // and the process would have ended, well within the wait at exit.
        // Nothing is waited for here; the time is the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ofstream(path) << "ended\n";
    }).detach();
    return 0;
}
