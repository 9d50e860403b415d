/*
 * Forwards two calls to libsystemd through function pointers that are looked up once, on the first
 * call of either. A pointer that could not be resolved stays null, and its wrapper then returns
 * -ENOSYS.
 */
#include "platform/Systemd.h"

#include <cerrno>
#include <dlfcn.h>
#include <mutex>

namespace orl::systemd {

namespace {

struct Functions {
    int (*journalSendv)(const struct iovec *, int) = nullptr;
    int (*machineAppSpecific)(sd_id128_t, sd_id128_t *) = nullptr;
};

const Functions &functions() {
    static Functions loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept loaded for the life of the process.
        void *library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        // Each symbol is resolved independently, so a library that lacks one of them still serves
        // the other.
        loaded.journalSendv =
            reinterpret_cast<int (*)(const struct iovec *, int)>(dlsym(library, "sd_journal_sendv"));
        loaded.machineAppSpecific = reinterpret_cast<int (*)(sd_id128_t, sd_id128_t *)>(
            dlsym(library, "sd_id128_get_machine_app_specific"));
    });
    // Read without a lock: call_once has finished the writes before any caller gets here.
    return loaded;
}

} // namespace

int journalSendv(const struct iovec *fields, int count) {
    auto send = functions().journalSendv;
    return send ? send(fields, count) : -ENOSYS;
}

int machineAppSpecificId(sd_id128_t application, sd_id128_t *out) {
    auto get = functions().machineAppSpecific;
    return get ? get(application, out) : -ENOSYS;
}

} // namespace orl::systemd
