// The persona service. Linux has no kernel personas, so by default the process runs as no
// persona. Embedders and tests install one in-process with orl::setPersona; nothing else (no
// environment variable, no file) changes it.
//
// The three queries keep the shape of a kernel persona service: the current persona identifier
// (kNoPersona, all bits set, when there is none), the persona's information record (version 1 in,
// type out) and its volume path (at most kPersonaPathMax bytes, NUL included).
//
// Thread-safety: every function may be called from any thread; a persona installed while another
// thread queries is seen whole or not at all.
#pragma once

#include <orl/Export.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orl {

// The persona identifier of a process that runs as no persona.
inline constexpr uint32_t kNoPersona = 0xFFFFFFFFu;
// Persona types: the user's own persona, and an enterprise persona with a volume of its own.
inline constexpr uint32_t kPersonaTypePersonal = 1;
inline constexpr uint32_t kPersonaTypeEnterprise = 2;
// The longest persona volume path, terminator included.
inline constexpr size_t kPersonaPathMax = 1024;

// What a persona query fills in.
struct PersonaInfo {
    uint32_t version = 0; // in: must be 1
    uint32_t type = 0;    // out
    uint32_t id = 0;      // out
};

// A persona that an embedder installs for the process.
struct Persona {
    uint32_t id;            // its identifier
    uint32_t type;          // kPersonaTypePersonal or kPersonaTypeEnterprise
    std::string volumePath; // the persona's volume (where an enterprise persona keeps its containers)
};

// Installs the process's persona; std::nullopt removes it.
ORL_EXPORT void setPersona(std::optional<Persona> persona);

// The current persona identifier, or kNoPersona.
ORL_EXPORT uint32_t personaGetCurrentId();
// Fills `info` for persona `id`. Returns 0, or an errno value (EINVAL for a record whose version
// is not 1, ESRCH for an unknown persona).
ORL_EXPORT int personaGetInfo(uint32_t id, PersonaInfo *info);
// Copies the persona's volume path, NUL-terminated, into `buffer` of `size` bytes. Returns 0, or
// an errno value (ESRCH unknown persona, ERANGE when it does not fit, ENOENT when it has none).
ORL_EXPORT int personaGetPath(uint32_t id, char *buffer, size_t size);

} // namespace orl
