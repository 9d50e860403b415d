// The libacl functions that read an access ACL as text, loaded on first use (dlopen), so that a
// process that never diagnoses a permission failure does not load libacl at start-up.
//
// Callers: the permission diagnostics. Thread-safety: callable from any thread; the library is
// loaded once.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>

#include <string>

namespace orl::libacl {

struct Functions {
    decltype(&acl_get_file) getFile = nullptr;
    decltype(&acl_equiv_mode) equivMode = nullptr;
    decltype(&acl_to_text) toText = nullptr;
    decltype(&acl_free) free = nullptr;
};

// The functions; null when libacl cannot be loaded (loadError() says why).
const Functions *functions();
// Why libacl could not be loaded; empty when it was (or has not been tried).
const std::string &loadError();

} // namespace orl::libacl
