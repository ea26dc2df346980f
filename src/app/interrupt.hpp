// Signal handling shared by the command-line tools: a run ended by any
// signal whose default action ends the process removes the partial output
// it made (when that has a name), says so on standard error for the signals
// that stop a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and then dies by the
// same signal, so that a shell loop stops too. The library removes its
// partial file after a failure; a signal is the tool's to handle.
#pragma once

#include <filesystem>

namespace quelm::app {

// Names the program in the message the handler prints ("NAME: interrupted;
// ...") and catches the signals, but for those ignored or handled when the
// program started. Call once, before any run.
void catch_interruptions(const char* program);

// For Options::output_opened: notes the file the run made, which a signal
// from now on removes. An empty path (a device, or a file without a name)
// notes nothing: only a file the run made is removed, never a device such
// as /dev/null.
void arm_interruptions(const std::filesystem::path& partial);

// The run's output is complete (or was removed by the library): a signal
// from now on removes nothing.
void disarm_interruptions();

// Whether the progress line is drawn, so that the handler clears it first.
void note_progress_line(bool shown);

// Around each drawing of the progress line: false once a signal is being
// handled, when nothing may be drawn (it would land after the handler's
// clearing and message); after true, call end_progress_drawing() when done.
// The handler waits for a drawing under way on another thread to end.
bool begin_progress_drawing();
void end_progress_drawing();

}  // namespace quelm::app
