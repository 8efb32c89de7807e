#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>

// A registry directory of the fuzz target's own, named by QUV_REGISTRY, whose
// InstallRoot value file each input rewrites. It is made in TMPDIR (else
// /tmp) and removed when the run exits.
namespace fuzz {

inline char registry_directory[4096];

inline void remove_registry_directory()
{
    std::error_code ignored;
    std::filesystem::remove_all(registry_directory, ignored);
}

inline const std::string &install_root_value_file()
{
    static const std::string file = [] {
        const char *tmp = std::getenv("TMPDIR");
        const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                    "/quv-fuzz-registry-XXXXXX";
        if (pattern.size() >= sizeof registry_directory)
            std::abort();
        char *directory = registry_directory;
        pattern.copy(directory, pattern.size());
        if (mkdtemp(directory) == nullptr)
            std::abort();
        std::atexit(remove_registry_directory);
        setenv("QUV_REGISTRY", directory, 1);
        std::string path = directory;
        for (const char *key : {"/Machine", "/SOFTWARE", "/Vestorin", "/Tarmel"}) {
            path += key;
            if (mkdir(path.c_str(), 0700) != 0)
                std::abort();
        }
        return path + "/InstallRoot";
    }();
    return file;
}

inline void write_value_file(const void *bytes, size_t size)
{
    FILE *file = std::fopen(install_root_value_file().c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
}

} // namespace fuzz
