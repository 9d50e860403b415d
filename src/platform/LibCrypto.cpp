#include "platform/LibCrypto.h"

#include "platform/LoadLibrary.h"

#include <link.h>
#include <openssl/opensslv.h>
#include <string_view>

#define ORL_LIBCRYPTO_STRING(x) #x
// The extra macro level lets the argument expand before it is made a string: with
// OPENSSL_VERSION_MAJOR 3 the result is "libcrypto.so.3", not the macro's name. The library opened
// thus matches the major version of the headers that typed the pointers.
#define ORL_LIBCRYPTO_SONAME(major) "libcrypto.so." ORL_LIBCRYPTO_STRING(major)

namespace orl::libcrypto {

namespace {

platform::LazyLibrary<Functions> &library() {
    static auto *library = new platform::LazyLibrary<Functions>([](Functions &f) {
        return platform::loadLibrary(
            ORL_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR),
            {{"SHA256_Init", &f.init}, {"SHA256_Update", &f.update}, {"SHA256_Final", &f.final}});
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

bool inProcess() {
    if (library().loaded()) return true;
    // The objects of the process, looked through once by name (dlopen's RTLD_NOLOAD would open
    // the file to compare it).
    static const bool resident = [] {
        return dl_iterate_phdr(
                   [](struct dl_phdr_info *info, size_t, void *) {
                       const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
                       const std::string_view soname = ORL_LIBCRYPTO_SONAME(OPENSSL_VERSION_MAJOR);
                       return name.size() > soname.size() && name.ends_with(soname) &&
                                      name[name.size() - soname.size() - 1] == '/'
                                  ? 1
                                  : 0;
                   },
                   nullptr) != 0;
    }();
    return resident;
}

} // namespace orl::libcrypto
