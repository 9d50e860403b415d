#include "platform/LibArchive.h"

#include "platform/LoadLibrary.h"

namespace orl::libarchive {

namespace {

// Debian 12's libarchive 3.6 (libarchive13).
constexpr const char *kSoname = "libarchive.so.13";

platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        return platform::loadLibrary(
            kSoname, {{"archive_error_string", &f.errorString},
                      {"archive_errno", &f.errorNumber},
                      {"archive_write_new", &f.writeNew},
                      {"archive_write_set_format_pax_restricted", &f.writeSetFormatPaxRestricted},
                      {"archive_write_add_filter_zstd", &f.writeAddFilterZstd},
                      {"archive_write_set_filter_option", &f.writeSetFilterOption},
                      {"archive_write_set_bytes_per_block", &f.writeSetBytesPerBlock},
                      {"archive_write_open_fd", &f.writeOpenFd},
                      {"archive_write_header", &f.writeHeader},
                      {"archive_write_data", &f.writeData},
                      {"archive_write_finish_entry", &f.writeFinishEntry},
                      {"archive_write_close", &f.writeClose},
                      {"archive_write_free", &f.writeFree},
                      {"archive_read_new", &f.readNew},
                      {"archive_read_support_filter_zstd", &f.readSupportFilterZstd},
                      {"archive_read_support_format_tar", &f.readSupportFormatTar},
                      {"archive_read_open_fd", &f.readOpenFd},
                      {"archive_read_next_header", &f.readNextHeader},
                      {"archive_read_data_block", &f.readDataBlock},
                      {"archive_read_free", &f.readFree},
                      {"archive_entry_new", &f.entryNew},
                      {"archive_entry_free", &f.entryFree},
                      {"archive_entry_clear", &f.entryClear},
                      {"archive_entry_set_pathname", &f.entrySetPathname},
                      {"archive_entry_set_size", &f.entrySetSize},
                      {"archive_entry_set_filetype", &f.entrySetFiletype},
                      {"archive_entry_set_perm", &f.entrySetPerm},
                      {"archive_entry_set_mtime", &f.entrySetMtime},
                      {"archive_entry_set_symlink", &f.entrySetSymlink},
                      {"archive_entry_pathname", &f.entryPathname},
                      {"archive_entry_filetype", &f.entryFiletype},
                      {"archive_entry_size", &f.entrySize},
                      {"archive_entry_size_is_set", &f.entrySizeIsSet},
                      {"archive_entry_perm", &f.entryPerm},
                      {"archive_entry_symlink", &f.entrySymlink},
                      {"archive_entry_hardlink", &f.entryHardlink},
                      {"archive_entry_mtime", &f.entryMtime},
                      {"archive_entry_mtime_nsec", &f.entryMtimeNsec}});
    });
    return *library;
}

} // namespace

const Functions *functions() {
    return library().functions();
}

const std::string &loadError() {
    return library().error();
}

} // namespace orl::libarchive
