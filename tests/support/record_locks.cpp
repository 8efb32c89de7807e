/*
 * Finds the locks on a file by matching its device and inode against the kernel's lock table,
 * polls that table for a waiter, and takes a lock of its own through fcntl.
 */
#include "record_locks.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace testsupport {

std::vector<lock_entry> locks_on(const std::string &path)
{
    std::vector<lock_entry> found;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return found;
    FILE *table = std::fopen("/proc/locks", "r");
    if (table == nullptr)
        return found;
    // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF", and for a process
    // waiting behind it "1: -> POSIX  ADVISORY  WRITE 1235 08:01:5678 0 EOF".
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char arrow[3] = "", kind[16], mode[16], type[16];
        int pid = 0, consumed = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        const char *fields = line;
        while (*fields != '\0' && *fields != ':')
            ++fields;
        if (*fields == ':')
            ++fields;
        // Only a waiting entry has the arrow. Without it nothing is stored, arrow stays empty and
        // fields does not move; %n is not counted in the result.
        if (std::sscanf(fields, " %2[->]%n", arrow, &consumed) == 1)
            fields += consumed;
        // The device numbers are hexadecimal, the inode decimal.
        if (std::sscanf(fields, "%15s %15s %15s %d %x:%x:%lu", kind, mode, type, &pid, &major,
                        &minor, &inode) != 7)
            continue;
        if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino)
            found.push_back({pid, arrow[0] != '\0'});
    }
    std::fclose(table);
    return found;
}

bool lock_waiter_appears(const std::string &path)
{
    // 1000 rounds of 10 milliseconds make the ten seconds.
    for (int i = 0; i < 1000; ++i) {
        if (std::ranges::any_of(locks_on(path), &lock_entry::waiting))
            return true;
        usleep(10000);
    }
    return false;
}

held_lock::held_lock(const std::string &path, bool wait)
{
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
    // Start and length stay zero, which for fcntl means from the first byte to the end, however
    // far the file grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) != 0) {
        close(fd);
        fd = -1;
    }
}

held_lock::~held_lock()
{
    if (fd >= 0)
        close(fd);
}

} // namespace testsupport
