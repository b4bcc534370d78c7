// The life of a stand-in program: it serves until its standard input closes (its parent is
// gone or done) or it is asked to stop by SIGTERM or SIGINT.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace pellumbrax::testing {

// Call first in main, before any thread starts, so that every thread blocks the stop signals.
inline void block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Prints the line that tells the parent the stand-in listens, then waits for the end.
inline void serve_until_stopped(const std::string& ready_line) {
    std::fputs((ready_line + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::thread([] {
        char buffer[256];
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        kill(getpid(), SIGTERM);
    }).detach();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    sigwait(&set, &signal);
}

}  // namespace pellumbrax::testing
