// Standard output for a program that serves devices: nothing its reader does (close it, stop
// reading, go away) may hold the program up or end it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sim {

// Opens standard input, output and error on the null device where they are closed, so that
// the first socket does not become "standard output" and get our lines; and makes a write to a
// reader that has gone fail instead of ending the process. Call first thing in main.
void GuardStandardStreams();

// Writes what the reader of `fd` takes of `text` within `limit`: the bytes written, 0 when it
// took none in time, or nothing when it never will (it has gone, or `fd` is no output). Where
// the system cannot wait for a writable descriptor (Windows), the write waits as long as the
// reader does.
std::optional<std::size_t> WriteSome(int fd, std::string_view text,
                                     std::chrono::milliseconds limit);

}  // namespace sim
