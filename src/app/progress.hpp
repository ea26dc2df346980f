// The command line's progress display: one line on standard error, drawn only
// when that is a terminal and only once a run has taken longer than a second,
// redrawn in place and cleared at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace quelm::app {

// The line's text for `done` of `total` bytes after `seconds`: the percentage,
// the speed and the time left, e.g. " 42%  12.3 MiB/s  0:07 left".
std::string progress_text(uint64_t done, uint64_t total, double seconds);

// The line for `text` behind `label` (none when empty), at most `columns`
// columns wide: a line as wide as the terminal or wider wraps, and a carriage
// return then goes back only to the start of its last row, so each redraw
// and the final clearing would leave the rows above it on the screen. The
// label gives way first (its end is kept behind "...", or it goes), then the
// text is cut. A byte outside ASCII counts as two columns, as a name's
// characters may be wide ones.
std::string fit_progress_line(const std::string& label, const std::string& text, unsigned columns);

// The width of the terminal on `fd` in columns; 80 when it cannot be told.
unsigned terminal_columns(int fd);

class ProgressDisplay {
public:
    using Clock = std::function<double()>;  // seconds from any fixed point
    using Width = std::function<unsigned()>;  // the terminal's columns now

    // Draws on `fd`. With enabled false the display never writes anything.
    // `delay`: seconds of the run before the first drawing. `width`: asked at
    // each drawing, so that a resized terminal is followed; by default
    // terminal_columns(fd).
    ProgressDisplay(int fd, bool enabled, double delay = 1.0, Clock clock = {}, Width width = {});

    // For standard error: enabled when it is a terminal.
    static ProgressDisplay for_stderr();

    // Calls must not overlap; they may come from any thread.
    void update(uint64_t done, uint64_t total);
    // Clears the line if one was drawn. Call after the last update() has returned.
    void finish();

    bool shown() const { return shown_; }

    // Text drawn in front of the line, followed by ": " (a file's name when a
    // run does several); none by default.
    void set_label(std::string label) { label_ = std::move(label); }

private:
    void put(const std::string& text);
    void write_all(const std::string& text);

    int fd_;
    bool enabled_;
    double delay_;
    Clock clock_;
    Width width_;
    double start_;
    double last_draw_ = 0;
    bool shown_ = false;
    std::string label_;
};

}  // namespace quelm::app
