#pragma once
// The program's printed lines go through this sink so that tests can capture them.
// Every call prints one whole line; lines from different threads never interleave.

#include <functional>
#include <string>
#include <string_view>

namespace zarivo::output {

enum class Stream { out, err };

// Prints `line` and a line break on standard output.
void out(std::string_view line);
// Prints `line` and a line break on standard error.
void err(std::string_view line);

using Sink = std::function<void(Stream, std::string_view)>;

// Replaces the sink (nullptr restores the real streams); returns the previous one.
Sink set_sink(Sink sink);

}  // namespace zarivo::output
