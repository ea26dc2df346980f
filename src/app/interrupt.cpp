#include "app/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace quelm::app {

namespace {

// The handler may only use async-signal-safe calls, so it works from text
// stored before the run. It may run on the library's worker thread: the flags
// are lock-free atomics.
std::atomic<bool> partial_to_remove_set{false};
char partial_to_remove[4096];
std::atomic<bool> clear_progress_line{false};
std::atomic<bool> handling{false};   // a signal is being handled: draw no more
std::atomic<int> drawing{0};         // drawings of the progress line under way
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// "PROGRAM: interrupted; the partial output was removed\n", and the length
// of its beginning, "PROGRAM: interrupted", for a signal that comes when
// there is nothing to remove.
char message[160] = "quelm: interrupted; the partial output was removed\n";
size_t message_length = sizeof "quelm: interrupted; the partial output was removed\n" - 1;
size_t short_length = sizeof "quelm: interrupted" - 1;

// Signals that a user or the system sends to stop a run: the handler says
// that the run was interrupted. Others end it silently (a closed pipe, a
// timer, a fault), but remove what it made all the same.
bool announced(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT; }

extern "C" void on_interrupt(int sig) {
    // No drawing starts from now on; one under way on another thread is let
    // finish, so that the clearing comes after it. The wait is bounded, as
    // the drawing may be on this thread, interrupted.
    handling = true;
    for (int i = 0; i < 50 && drawing != 0; ++i) {
        struct timespec pause {0, 1000000};  // 1 ms
        nanosleep(&pause, nullptr);
    }
    const bool removing = partial_to_remove_set && unlink(partial_to_remove) == 0;
    static const char clear[] = "\r\033[K";
    ssize_t ignored = 0;
    if (clear_progress_line) ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
    if (removing) {
        ignored = write(STDERR_FILENO, message, message_length);
    } else if (announced(sig)) {
        ignored = write(STDERR_FILENO, message, short_length);
        ignored = write(STDERR_FILENO, "\n", 1);
    }
    (void)ignored;
    // Back to the default action, unblocked, and raised again: the process
    // ends by the signal. The exit is only for a runtime that defers it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(sig, &default_action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Every signal whose default action ends the process, but for SIGXFSZ,
// which the tools ignore so that a file-size limit fails a write instead.
std::vector<int> ending_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,   SIGVTALRM,
                                SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

}  // namespace

void catch_interruptions(const char* program) {
    const std::string head = std::string(program) + ": interrupted";
    const std::string text = head + "; the partial output was removed\n";
    if (text.size() < sizeof message) {
        std::memcpy(message, text.c_str(), text.size() + 1);
        message_length = text.size();
        short_length = head.size();
    }
    // Only signals left at their default action are caught: one ignored when
    // the program started (nohup, a background job) stays ignored, and a
    // handler that a runtime installed before (a sanitizer's) stays.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : ending_signals()) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) != 0) continue;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) sigaction(sig, &action, nullptr);
    }
}

void arm_interruptions(const std::filesystem::path& partial) {
    // Cleared while the name is rewritten, so that a signal in between
    // removes nothing rather than a mix of two names.
    partial_to_remove_set = false;
    const std::string& name = partial.native();
    if (name.empty() || name.size() >= sizeof partial_to_remove) return;
    std::memcpy(partial_to_remove, name.c_str(), name.size() + 1);
    partial_to_remove_set = true;
}

void disarm_interruptions() { partial_to_remove_set = false; }

void note_progress_line(bool shown) { clear_progress_line = shown; }

bool begin_progress_drawing() {
    ++drawing;
    if (!handling) return true;
    --drawing;
    return false;
}

void end_progress_drawing() { --drawing; }

}  // namespace quelm::app
