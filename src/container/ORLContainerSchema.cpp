#include <orl/ORLContainerSchema.h>

#include <orl/HostFileHandle.h>
#include <orl/ORLContainerErrors.h>
#include <orl/Path.h>
#include <orl/Resources.h>

#include "dispatch/FileMonitor.h"
#include "platform/LogFormat.h"

#include <atomic>
#include <fmt/format.h>

namespace {

constexpr const char *kSchemaExtension = "plist";
constexpr const char *kScriptKey = "script";
constexpr unsigned kSchemaMonitorEvents =
    orl::kFileMonitorEventDelete | orl::kFileMonitorEventWrite | orl::kFileMonitorEventExtend;

std::atomic<bool> monitorsChanges{true};

orl::URL schemaURLFor(const std::string &resourceName) {
    if (auto url = orl::resourceURL(resourceName, kSchemaExtension)) return *url;
    // Missing: name the place where it should be, so that the first load reports that file.
    return orl::URL::fileURLWithPath(
        orl::path::appendingComponent(orl::resourceDirectory(), resourceName + "." + kSchemaExtension));
}

// The schema's own validation failure: the library's code with no user information at all.
bool invalidSchema(ErrorRef *error) {
    return orl::storeError(error,
                           HostError::make(kORLContainerErrorDomain, ORLContainerErrorInvalidMetadata));
}

} // namespace

ORLContainerSchema::ORLContainerSchema(std::string resourceName)
    : _schemaURL(schemaURLFor(resourceName)), _resourceName(std::move(resourceName)) {}

ORLContainerSchema::~ORLContainerSchema() {
    std::lock_guard lock(_lock);
    if (_monitorSource) _monitorSource->cancel(); // its cancel handler closes _schemaFile
    _monitorSource.reset();
    _schemaFile.reset();
    _currentVersion.store(0, std::memory_order_release);
}

std::shared_ptr<ORLContainerSchema> ORLContainerSchema::initWithSchema(const std::string &resourceName) {
    std::shared_ptr<ORLContainerSchema> schema(new ORLContainerSchema(resourceName));
    schema->initialize();
    return schema;
}

std::shared_ptr<ORLContainerSchema> ORLContainerSchema::init() {
    return nullptr;
}

void ORLContainerSchema::setMonitorsFileChanges(bool enabled) {
    monitorsChanges.store(enabled, std::memory_order_relaxed);
}

bool ORLContainerSchema::monitorsFileChanges() {
    return monitorsChanges.load(std::memory_order_relaxed);
}

void ORLContainerSchema::initialize() {
    ErrorRef error;
    if (reloadAndReturnError(&error)) return;
    orl::UserInfo info;
    if (error) info.emplace(orl::kUnderlyingErrorKey, error);
    throw orl::HostException(orl::kGenericException,
                             fmt::format("Failed to read schema from {}: {}", _schemaURL.absoluteString(),
                                         error ? error->summary() : std::string("unknown error")),
                             std::move(info));
}

bool ORLContainerSchema::reloadAndReturnError(ErrorRef *error) {
    if (error) return reload(error);
    // Nobody will see the error (the monitor's reloads pass none): log it.
    ErrorRef local;
    if (reload(&local)) return true;
    orl::log::debug("Schema {} not reloaded: {}", _schemaURL.path(),
                    local ? local->summary() : std::string("unknown error"));
    return false;
}

bool ORLContainerSchema::reload(ErrorRef *slot) {

    // Open, read, parse and validate without the lock: concurrent reloads work independently.
    // Reloads that overlap publish in the order in which they opened the file, so an older read
    // never replaces a newer one.
    const uint64_t generation = _openGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    std::shared_ptr<HostFileHandle> handle = HostFileHandle::fileHandleForReadingFromURL(_schemaURL, slot);
    if (!handle) return false;
    // The new file is watched before it is read, so a change made between the read and the watch
    // cannot go unnoticed: it reaches the new monitor and reloads again.
    std::shared_ptr<orl::FileMonitor> monitor = monitorsFileChanges() ? watch(handle) : nullptr;
    auto fail = [&] {
        if (monitor) monitor->cancel(); // its cancel handler closes the handle
        return false;
    };
    auto bytes = handle->readDataToEndOfFile(slot);
    if (!bytes) return fail();
    auto parsed = orl::PropertyList::fromData(*bytes, slot);
    if (!parsed) return fail();
    orl::PlistArray *steps = parsed->asArray();
    if (!steps) {
        invalidSchema(slot);
        return fail();
    }
    for (const auto &step : *steps) {
        const orl::PlistDictionary *element = step.asDictionary();
        const orl::PlistValue *script = element ? element->find(kScriptKey) : nullptr;
        if (!script || !script->isArray()) {
            invalidSchema(slot);
            return fail();
        }
    }

    std::lock_guard lock(_lock);
    if (generation < _publishedGeneration) {
        // A reload that opened the file later has published already; its monitor stays.
        if (monitor) monitor->cancel();
        return true;
    }
    _publishedGeneration = generation;
    if (_monitorSource) _monitorSource->cancel(); // closes the previous handle
    _monitorSource = std::move(monitor);
    _schema = std::move(*steps);
    _currentVersion.store(_schema.size(), std::memory_order_release);
    if (!_monitorSource) {
        handle->closeFile();
        _schemaFile.reset();
        return true;
    }
    _schemaFile = handle;
    return true;
}

std::shared_ptr<orl::FileMonitor> ORLContainerSchema::watch(const std::shared_ptr<HostFileHandle> &handle) {
    // The handler refers to the schema weakly: a private instance may go away while watched. The
    // cancel handler keeps the handle alive until the monitor is done with its descriptor.
    std::weak_ptr<ORLContainerSchema> weak = weak_from_this();
    auto monitor = orl::FileMonitor::create(
        handle->fileDescriptor(), kSchemaMonitorEvents,
        [weak](unsigned) {
            if (auto schema = weak.lock()) schema->reloadAndReturnError(nullptr);
        },
        [handle] { handle->closeFile(); });
    ErrorRef monitorError;
    if (!monitor->start(&monitorError))
        orl::log::notice("Cannot watch schema {} for changes: {}", _schemaURL.path(),
                         monitorError ? monitorError->summary() : std::string("unknown error"));
    return monitor;
}

void ORLContainerSchema::withEntries(const std::function<void(const orl::PlistArray &entries)> &fn) const {
    std::lock_guard lock(_lock);
    fn(_schema);
}
