// The preferences service's by-host identifier: the string that names this machine's per-host
// preference files ("Library/Preferences/ByHost/<domain>.<identifier>.plist"). The path-variable
// table of the writable container and the unshare-preference action both take it from here, so
// they always agree.
//
// Thread-safety: callable from any thread; the value is computed once per process.
#pragma once

#include <optional>
#include <string>

namespace orl {

// The machine id made specific to this library (sd_id128_get_machine_app_specific with the
// library's fixed application id), as an upper-case UUID ("9B774A66-BC6F-4782-8E53-340A2D6E9E65"
// form). The machine id itself never appears in it. Absent when the machine has no usable machine
// id (/etc/machine-id missing or invalid); that answer, like a value, holds for the life of the
// process.
std::optional<std::string> byHostIdentifier();

// The formatting step alone, for tests: 16 bytes as an upper-case UUID.
std::string uuidStringFromBytes(const unsigned char (&bytes)[16]);

} // namespace orl
