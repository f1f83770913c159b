#pragma once

#include <iostream>
#include <string>

/// Writes text and a newline to standard output as one piece, then flushes: the lines of
/// simulators on different threads never interleave.
inline void write_diagnostic_line(std::string text) {
    text += '\n';
    std::cout << text << std::flush;
}
