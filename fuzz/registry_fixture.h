#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

// A registry directory of the fuzz target's own, named by QUV_REGISTRY, whose
// InstallRoot value file each input rewrites.
namespace fuzz {

inline const std::string &install_root_value_file()
{
    static const std::string file = [] {
        char directory[] = "/tmp/quv-fuzz-registry-XXXXXX";
        if (mkdtemp(directory) == nullptr)
            std::abort();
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
