/*
 * Returns the strings that ORL_VERSION and ORL_SONAME expand to.
 */
#include <orl/Version.h>

namespace orl {

const char *libraryVersion() {
    return ORL_VERSION;
}
const char *librarySoname() {
    return ORL_SONAME;
}

} // namespace orl
