// Loading a shared library on first use: dlopen once, then every function the caller names
// resolved with dlsym. The library's loaders (libcrypto, libsodium, libacl, ICU, libsystemd,
// libplist) use it so that a process that never hashes, signs, reads an ACL, handles Unicode text or
// reads XML does not load those libraries, and their relocations, at start-up.
//
// Callers: the platform layer's per-library loaders, each from a std::call_once. Thread-safety:
// loadLibrary may run in several threads for different libraries; dlopen serializes itself.
#pragma once

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

namespace orl::platform {

// One function to resolve: its exported name and where its address goes.
struct LibrarySymbol {
    const char *name;
    void *slot; // the address of a function pointer

    template <class F> LibrarySymbol(const char *symbolName, F **pointer) : name(symbolName), slot(pointer) {}
};

// Opens `soname` (kept loaded for the life of the process) and stores every symbol's address in
// its slot. On failure, the library missing or any one name absent, every slot is left null and
// the result is the reason ("libicuuc.so.72: cannot open shared object file: ..."); empty on
// success.
std::string loadLibrary(const char *soname, std::initializer_list<LibrarySymbol> symbols);

// A library's function table, loaded on the first call of functions() or error() by `load` (which
// fills the table, usually through loadLibrary, and returns the reason of a failure, empty on
// success). Each loader keeps one for the life of the process (never destroyed, so threads that
// outlive main may still use it). Thread-safe: the load runs once, whoever asks first.
template <class Functions> class LazyLibrary {
  public:
    using Load = std::string (*)(Functions &);

    explicit LazyLibrary(Load load) : _load(load) {}

    // The table, or null when the library could not be loaded.
    const Functions *functions() {
        ensureLoaded();
        return _ok ? &_functions : nullptr;
    }

    // Why the library could not be loaded; empty when it was.
    const std::string &error() {
        ensureLoaded();
        return _error;
    }

    // Whether the table has been loaded, without loading it.
    bool loaded() const { return _loaded.load(std::memory_order_acquire); }

  private:
    void ensureLoaded() {
        std::call_once(_once, [this] {
            _error = _load(_functions);
            _ok = _error.empty();
            _loaded.store(_ok, std::memory_order_release);
        });
    }

    Load _load;
    std::once_flag _once;
    Functions _functions{};
    std::string _error;
    bool _ok = false;
    std::atomic<bool> _loaded{false};
};

} // namespace orl::platform
