/*
 * Resolves four libacl functions by name into one process-wide table, which functions() and
 * loadError() both reach through library().
 */
#include "platform/LibAcl.h"

#include "platform/LoadLibrary.h"

namespace orl::libacl {

namespace {

platform::LazyLibrary<Functions> &library() {
    // Allocated once and never deleted, so no destructor takes the table away from code still
    // running at exit.
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        return platform::loadLibrary("libacl.so.1", {{"acl_get_file", &f.getFile},
                                                     {"acl_equiv_mode", &f.equivMode},
                                                     {"acl_to_text", &f.toText},
                                                     {"acl_free", &f.free}});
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

} // namespace orl::libacl
