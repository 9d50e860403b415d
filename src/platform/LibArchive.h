// The libarchive functions that write and read the compressed tar files of container snapshots,
// exports and imports, loaded on first use (dlopen), so that a process that never saves or
// imports a container does not load libarchive and its compression libraries at start-up.
//
// Callers: the tar writer and reader of the host file services (hostfs/TarArchive.h).
// Thread-safety: callable from any thread; the library is loaded once.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace orl::libarchive {

struct Functions {
    decltype(&archive_error_string) errorString = nullptr;
    decltype(&archive_errno) errorNumber = nullptr;
    // Writing.
    decltype(&archive_write_new) writeNew = nullptr;
    decltype(&archive_write_set_format_pax_restricted) writeSetFormatPaxRestricted = nullptr;
    decltype(&archive_write_add_filter_zstd) writeAddFilterZstd = nullptr;
    decltype(&archive_write_set_filter_option) writeSetFilterOption = nullptr;
    decltype(&archive_write_set_bytes_per_block) writeSetBytesPerBlock = nullptr;
    decltype(&archive_write_open_fd) writeOpenFd = nullptr;
    decltype(&archive_write_header) writeHeader = nullptr;
    decltype(&archive_write_data) writeData = nullptr;
    decltype(&archive_write_finish_entry) writeFinishEntry = nullptr;
    decltype(&archive_write_close) writeClose = nullptr;
    decltype(&archive_write_free) writeFree = nullptr;
    // Reading.
    decltype(&archive_read_new) readNew = nullptr;
    decltype(&archive_read_support_filter_zstd) readSupportFilterZstd = nullptr;
    decltype(&archive_read_support_format_tar) readSupportFormatTar = nullptr;
    decltype(&archive_read_open_fd) readOpenFd = nullptr;
    decltype(&archive_read_next_header) readNextHeader = nullptr;
    decltype(&archive_read_data_block) readDataBlock = nullptr;
    decltype(&archive_read_free) readFree = nullptr;
    // Entries.
    decltype(&archive_entry_new) entryNew = nullptr;
    decltype(&archive_entry_free) entryFree = nullptr;
    decltype(&archive_entry_clear) entryClear = nullptr;
    decltype(&archive_entry_set_pathname) entrySetPathname = nullptr;
    decltype(&archive_entry_set_size) entrySetSize = nullptr;
    decltype(&archive_entry_set_filetype) entrySetFiletype = nullptr;
    decltype(&archive_entry_set_perm) entrySetPerm = nullptr;
    decltype(&archive_entry_set_mtime) entrySetMtime = nullptr;
    decltype(&archive_entry_set_symlink) entrySetSymlink = nullptr;
    decltype(&archive_entry_pathname) entryPathname = nullptr;
    decltype(&archive_entry_filetype) entryFiletype = nullptr;
    decltype(&archive_entry_size) entrySize = nullptr;
    decltype(&archive_entry_size_is_set) entrySizeIsSet = nullptr;
    decltype(&archive_entry_perm) entryPerm = nullptr;
    decltype(&archive_entry_symlink) entrySymlink = nullptr;
    decltype(&archive_entry_hardlink) entryHardlink = nullptr;
    decltype(&archive_entry_mtime) entryMtime = nullptr;
    decltype(&archive_entry_mtime_nsec) entryMtimeNsec = nullptr;
};

// The functions; null when libarchive cannot be loaded (loadError() says why).
const Functions *functions();
// Why libarchive could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libarchive
