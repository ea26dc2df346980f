#include "app/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/interrupt.hpp"

namespace quelm::app {

namespace {

// Redraws at most this often, so a fast run does not flood the terminal.
constexpr double REDRAW_INTERVAL = 0.25;

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Columns that `text` takes: ASCII bytes one each, any other character two
// (counted on its first byte; continuation bytes take none).
size_t columns_of(const std::string& text) {
    size_t n = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) n += 1;
        else if ((c & 0xC0) != 0x80) n += 2;
    }
    return n;
}

// The end of `text` that fits in `columns`, starting on a character.
std::string tail_in(const std::string& text, size_t columns) {
    size_t start = text.size();
    size_t used = 0;
    while (start > 0) {
        size_t s = start - 1;
        while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        const size_t w = static_cast<unsigned char>(text[s]) < 0x80 ? 1 : 2;
        if (used + w > columns) break;
        used += w;
        start = s;
    }
    return text.substr(start);
}

}  // namespace

std::string fit_progress_line(const std::string& label, const std::string& text, unsigned columns) {
    const std::string cut_text = text.size() > columns ? text.substr(0, columns) : text;  // ASCII
    if (label.empty()) return cut_text;
    const size_t label_columns = columns_of(label);
    if (label_columns + 2 + text.size() <= columns) return label + ": " + text;
    // "...": 3 columns, ": ": 2; a label cut to fewer than 5 of its own is no help.
    const size_t room = columns >= text.size() + 5 ? columns - text.size() - 5 : 0;
    if (room < 5) return cut_text;
    std::string line = "...";
    line += tail_in(label, room);
    line += ": ";
    line += text;
    return line;
}

unsigned terminal_columns(int fd) {
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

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

ProgressDisplay::ProgressDisplay(int fd, bool enabled, double delay, Clock clock, Width width)
    : fd_(fd), enabled_(enabled), delay_(delay), clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      width_(width ? std::move(width) : Width([fd] { return terminal_columns(fd); })), start_(clock_()) {}

ProgressDisplay ProgressDisplay::for_stderr() { return ProgressDisplay(STDERR_FILENO, isatty(STDERR_FILENO) == 1); }

void ProgressDisplay::update(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    const double now = clock_();
    const double elapsed = now - start_;
    if (elapsed < delay_) return;
    if (shown_ && now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    shown_ = true;
    // Noted before the line is drawn: a signal that comes once it shows finds
    // the note and clears it.
    if (fd_ == STDERR_FILENO) note_progress_line(true);
    // Carriage return to redraw over the last line; erase what a longer one
    // left. The last column stays free: on some terminals a character there
    // moves the cursor to the next row at once.
    const unsigned width = width_();
    std::string line(1, '\r');
    line += fit_progress_line(label_, progress_text(done, total, elapsed), width > 1 ? width - 1 : 0);
    line += "\033[K";
    put(line);
}

void ProgressDisplay::finish() {
    if (!shown_) return;
    shown_ = false;
    put("\r\033[K");
    if (fd_ == STDERR_FILENO) note_progress_line(false);
}

// Straight to the descriptor, so that the line shows at once whatever the
// buffering of the C streams; nothing once a signal ends the run, as its
// handler clears the line.
void ProgressDisplay::put(const std::string& text) {
    if (!begin_progress_drawing()) return;
    write_all(text);
    end_progress_drawing();
}

void ProgressDisplay::write_all(const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        const ssize_t n = write(fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a display is not worth failing the run for
        off += static_cast<size_t>(n);
    }
}

}  // namespace quelm::app
