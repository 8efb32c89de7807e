#pragma once

// The host's terminal query: non-zero when the descriptor is a terminal.
namespace host {

int isatty2(int fd);

} // namespace host
