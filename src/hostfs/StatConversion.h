// StatConversion: the conversions between kernel stat records and FileAttributes that both the path
// forms (HostFileManager.cpp) and the descriptor forms (HostFileManagerAt.cpp) of HostFileManager use.
//
// Callers: HostFileManager only. Thread-safety: pure functions.
#pragma once

#include <orl/HostFileManager.h>

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace orl::statconv {

// Seconds since the epoch as a timespec, the fraction rounded to the nearest nanosecond.
struct timespec toTimespec(double seconds);

// A kernel time (seconds and nanoseconds) as seconds since the epoch.
double toSeconds(int64_t sec, uint32_t nsec);

// The type of item that the S_IFMT bits of `mode` name (Unknown for anything else).
FileType fileTypeOf(mode_t mode);

// The attributes that every statx record carries: type, permissions, owner, group, size, times,
// file number, device and link count. The inode flags (immutable, append only) are left unset.
FileAttributes basicAttributesOf(const struct statx &stx);

} // namespace orl::statconv
