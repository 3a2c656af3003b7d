#pragma once
// The daemon's console: one line per happening, each starting "dozez: ". Progress goes to
// standard output, failures to standard error; each line is one locked write, so lines from
// different threads never interleave. No levels. Never pass a secret.
#include <string_view>

namespace dozez::console {

// "dozez: " + text + "\n" on standard output.
void progress(std::string_view text);

// "dozez: " + text + "\n" on standard error.
void failure(std::string_view text);

enum class Stream { Out, Err };

// One whole line written as given (a line end is added), for the few lines that do not start
// with "dozez: " (the start-up banner).
void raw_line(Stream stream, std::string_view line);

}  // namespace dozez::console
