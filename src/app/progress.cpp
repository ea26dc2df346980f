#include "app/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace quelm::app {

namespace {

// Redraws at most this often, so a fast run does not flood the terminal.
constexpr double REDRAW_INTERVAL = 0.25;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string progress_text(uint64_t done, uint64_t total, double seconds) {
    char line[96];
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
    const double speed = seconds > 0 ? static_cast<double>(done) / seconds : 0;  // bytes per second
    char left[24];
    if (speed > 0 && done <= total) {
        const auto secs = static_cast<unsigned long long>(static_cast<double>(total - done) / speed + 0.5);
        if (secs >= 3600)
            std::snprintf(left, sizeof left, "%llu:%02llu:%02llu", secs / 3600, secs / 60 % 60, secs % 60);
        else
            std::snprintf(left, sizeof left, "%llu:%02llu", secs / 60, secs % 60);
    } else {
        std::snprintf(left, sizeof left, "--:--");
    }
    std::snprintf(line, sizeof line, "%3u%%  %.1f MiB/s  %s left", percent, speed / (1 << 20), left);
    return line;
}

ProgressDisplay::ProgressDisplay(int fd, bool enabled, double delay, Clock clock)
    : fd_(fd), enabled_(enabled), delay_(delay), clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      start_(clock_()) {}

ProgressDisplay ProgressDisplay::for_stderr() { return ProgressDisplay(STDERR_FILENO, isatty(STDERR_FILENO) == 1); }

void ProgressDisplay::update(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    const double now = clock_();
    const double elapsed = now - start_;
    if (elapsed < delay_) return;
    if (shown_ && now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    shown_ = true;
    // Carriage return to redraw over the last line; erase what a longer one left.
    std::string line(1, '\r');
    if (!label_.empty()) line += label_ + ": ";
    line += progress_text(done, total, elapsed);
    line += "\033[K";
    put(line);
}

void ProgressDisplay::finish() {
    if (!shown_) return;
    shown_ = false;
    put("\r\033[K");
}

// Straight to the descriptor, so that the line shows at once whatever the
// buffering of the C streams.
void ProgressDisplay::put(const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        const ssize_t n = write(fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a display is not worth failing the run for
        off += static_cast<size_t>(n);
    }
}

}  // namespace quelm::app
