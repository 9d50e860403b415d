#include "platform/LoadLibrary.h"

#include <dlfcn.h>

namespace orl::platform {

std::string loadLibrary(const char *soname, std::initializer_list<LibrarySymbol> symbols) {
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *why = dlerror();
        return why ? why : std::string(soname) + ": cannot be loaded";
    }
    for (const auto &symbol : symbols) {
        void *address = dlsym(library, symbol.name);
        if (!address) {
            for (const auto &done : symbols)
                std::memset(done.slot, 0, sizeof(void (*)()));
            // Not closed: a library that is already part of the process (linked by the program)
            // must not lose a reference it shares.
            return std::string(soname) + ": no function " + symbol.name;
        }
        static_assert(sizeof address == sizeof(void (*)()));
        std::memcpy(symbol.slot, &address, sizeof address);
    }
    return {};
}

} // namespace orl::platform
