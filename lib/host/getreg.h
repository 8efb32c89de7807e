#pragma once

#include <cstdint>

// The host's registry read service. Reads the value named by a full registry
// path ("\Registry\Machine\...\Value") into buffer; on entry *size is the
// buffer's capacity, on success it holds the number of data bytes stored and
// *type the value's type code (1: a string). Returns 0 on success.
//
// "\Registry" is the directory named by QUV_REGISTRY (ignored when empty).
// Otherwise it is the registry of the install the program belongs to:
// INSTALL_REGISTRY for a program in INSTALL_BINDIR (both set when the build is
// configured, in host/getreg_paths.h), else ../etc/quv/registry beside the
// program's directory. A set-user-ID or set-group-ID process always takes
// INSTALL_REGISTRY, and has no registry in a build without one.
namespace host {

int getreg(const char *path, uint32_t *type, void *buffer, uint32_t *size);

} // namespace host
