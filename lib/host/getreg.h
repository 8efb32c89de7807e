#pragma once

#include <cstdint>

// The host's registry read service. Reads the value named by a full registry
// path ("\Registry\Machine\...\Value") into buffer; on entry *size is the
// buffer's capacity, on success it holds the number of data bytes stored and
// *type the value's type code (1: a string). Returns 0 on success.
namespace host {

int getreg(const char *path, uint32_t *type, void *buffer, uint32_t *size);

} // namespace host
