// Signal handling shared by the command-line tools: an interrupted run
// (SIGINT, SIGTERM, SIGHUP) removes the partial output it made, says so on
// standard error and then dies by the same signal, so that a shell loop
// stops too. The library removes its partial file after a failure; a signal
// is the tool's to handle.
#pragma once

#include <filesystem>

namespace quelm::app {

// Names the program in the message the handler prints ("NAME: interrupted;
// ..."). Call once, before any run; installs nothing yet.
void name_interrupted_program(const char* program);

// For Options::output_opened: notes the file the run made and catches the
// signals from now on. An empty path (a device, or no file) is ignored: only
// a file the run made is removed, never a device such as /dev/null.
void arm_interruptions(const std::filesystem::path& partial);

// The run's output is complete (or was removed by the library): a signal
// from now on removes nothing.
void disarm_interruptions();

// Whether the progress line is drawn, so that the handler clears it first.
void note_progress_line(bool shown);

}  // namespace quelm::app
