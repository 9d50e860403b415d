#include "platform/ByHostIdentifier.h"

#include "platform/LogFormat.h"
#include "platform/Systemd.h"

#include <cstring>
#include <mutex>

namespace orl {

namespace {

// The library's application id for sd_id128_get_machine_app_specific. Never change it: every
// per-host preference file of every container is named after the identifier derived from it.
constexpr sd_id128_t kApplicationId =
    SD_ID128_MAKE(9b, 77, 4a, 66, bc, 6f, 47, 82, 8e, 53, 34, 0a, 2d, 6e, 9e, 65);

} // namespace

std::string uuidStringFromBytes(const unsigned char (&bytes)[16]) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

std::optional<std::string> byHostIdentifier() {
    static std::once_flag once;
    static std::optional<std::string> value;
    std::call_once(once, [] {
        sd_id128_t id;
        int r = systemd::machineAppSpecificId(kApplicationId, &id);
        if (r < 0) {
            log::error("by-host identifier unavailable: no machine id ({})", std::strerror(-r));
            return;
        }
        value = uuidStringFromBytes(id.bytes);
    });
    return value;
}

} // namespace orl
