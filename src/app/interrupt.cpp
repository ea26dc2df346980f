#include "app/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace quelm::app {

namespace {

// The handler may only use async-signal-safe calls, so it works from text
// stored before the run. It may run on the library's worker thread: the flags
// are lock-free atomics.
std::atomic<bool> partial_to_remove_set{false};
char partial_to_remove[4096];
std::atomic<bool> clear_progress_line{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// "PROGRAM: interrupted; the partial output was removed\n", and the length
// of its beginning, "PROGRAM: interrupted", for a signal that comes when
// there is nothing to remove.
char message[160] = "quelm: interrupted; the partial output was removed\n";
size_t message_length = sizeof "quelm: interrupted; the partial output was removed\n" - 1;
size_t short_length = sizeof "quelm: interrupted" - 1;

extern "C" void on_interrupt(int sig) {
    const bool removing = partial_to_remove_set;
    if (removing) unlink(partial_to_remove);
    static const char clear[] = "\r\033[K";
    ssize_t ignored = 0;
    if (clear_progress_line) ignored = write(STDERR_FILENO, clear, sizeof clear - 1);
    if (removing) {
        ignored = write(STDERR_FILENO, message, message_length);
    } else {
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

void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace

void name_interrupted_program(const char* program) {
    const std::string head = std::string(program) + ": interrupted";
    const std::string text = head + "; the partial output was removed\n";
    if (text.size() >= sizeof message) return;  // keeps the default name
    std::memcpy(message, text.c_str(), text.size() + 1);
    message_length = text.size();
    short_length = head.size();
}

void arm_interruptions(const std::filesystem::path& partial) {
    const std::string& name = partial.native();
    if (name.empty() || name.size() >= sizeof partial_to_remove) return;
    // Cleared while the name is rewritten, so that a signal in between
    // removes nothing rather than a mix of two names.
    partial_to_remove_set = false;
    std::memcpy(partial_to_remove, name.c_str(), name.size() + 1);
    partial_to_remove_set = true;
    catch_interruptions();
}

void disarm_interruptions() { partial_to_remove_set = false; }

void note_progress_line(bool shown) { clear_progress_line = shown; }

}  // namespace quelm::app
