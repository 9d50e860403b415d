// The resident-size figures of the calling process that the memory rows of the benchmarks read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orl::bench {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"), or 0.
inline size_t statusBytes(const char *field) {
    std::FILE *file = std::fopen("/proc/self/status", "r");
    if (!file) return 0;
    char line[256];
    size_t kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtoull(line + n + 1, nullptr, 10);
    std::fclose(file);
    return kib * 1024;
}

} // namespace orl::bench
