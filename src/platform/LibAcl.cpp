#include "platform/LibAcl.h"

#include "platform/LoadLibrary.h"

#include <mutex>

namespace orl::libacl {

namespace {

struct Loaded {
    Functions functions;
    std::string error;
    bool ok = false;
};

const Loaded &loaded() {
    static Loaded state;
    static std::once_flag once;
    std::call_once(once, [] {
        auto &f = state.functions;
        state.error = platform::loadLibrary("libacl.so.1", {{"acl_get_file", &f.getFile},
                                                            {"acl_equiv_mode", &f.equivMode},
                                                            {"acl_to_text", &f.toText},
                                                            {"acl_free", &f.free}});
        state.ok = state.error.empty();
    });
    return state;
}

} // namespace

const Functions *functions() {
    const Loaded &state = loaded();
    return state.ok ? &state.functions : nullptr;
}

const std::string &loadError() {
    return loaded().error;
}

} // namespace orl::libacl
