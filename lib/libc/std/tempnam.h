#pragma once

// A fresh temporary file name in the first usable candidate directory; the
// caller releases it with free. Null with errno set when there is none.
namespace libc {

char *tempnam(const char *dir, const char *pfx);

} // namespace libc
