// The in-process persona service. One persona at most, guarded by a mutex so that each query sees
// a persona whole: a query that names another persona's id than the installed one gets ESRCH.
// Whether one is installed is also kept in an atomic flag, so that the common question "is there a
// persona?" takes no lock when none is (every registry request and container opening asks it).
#include <orl/Persona.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace orl {

namespace {

struct PersonaState {
    std::mutex mutex;
    std::optional<Persona> persona;
    std::atomic<bool> installed{false}; // persona.has_value(), written under the mutex
};

PersonaState &state() {
    // Lives until the process ends, so that no thread can see it destroyed at exit.
    static PersonaState *s = new PersonaState;
    return *s;
}

} // namespace

void setPersona(std::optional<Persona> persona) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.persona = std::move(persona);
    s.installed.store(s.persona.has_value(), std::memory_order_release);
}

uint32_t personaGetCurrentId() {
    auto &s = state();
    if (!s.installed.load(std::memory_order_acquire)) return kNoPersona;
    std::lock_guard lock(s.mutex);
    return s.persona ? s.persona->id : kNoPersona;
}

int personaGetInfo(uint32_t id, PersonaInfo *info) {
    if (!info || info->version != 1) return EINVAL;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (id == kNoPersona || !s.persona || s.persona->id != id) return ESRCH;
    info->type = s.persona->type;
    info->id = s.persona->id;
    return 0;
}

int personaGetPath(uint32_t id, char *buffer, size_t size) {
    if (!buffer || size == 0) return EINVAL;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (id == kNoPersona || !s.persona || s.persona->id != id) return ESRCH;
    const std::string &path = s.persona->volumePath;
    if (path.empty()) return ENOENT;
    if (path.size() + 1 > size) return ERANGE;
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    return 0;
}

} // namespace orl
