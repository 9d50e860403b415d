// Formatting front end of the log facade, for the library's own sources.
#pragma once

#include <orl/Log.h>

#include <fmt/format.h>

namespace orl::log {

// The flag is tested before formatting, so a disabled debug message costs no formatting, though
// the caller's arguments are still evaluated.
template <typename... Args> void debug(fmt::format_string<Args...> f, Args &&...args) {
    if (isDebugEnabled()) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args> void info(fmt::format_string<Args...> f, Args &&...args) {
    write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
// Logs at Level::Default, which the journal sink sends with priority LOG_NOTICE.
template <typename... Args> void notice(fmt::format_string<Args...> f, Args &&...args) {
    write(Level::Default, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args> void error(fmt::format_string<Args...> f, Args &&...args) {
    write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

} // namespace orl::log
