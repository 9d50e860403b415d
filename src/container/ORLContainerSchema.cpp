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
    std::shared_ptr<HostFileHandle> handle = HostFileHandle::fileHandleForReadingFromURL(_schemaURL, slot);
    if (!handle) return false;
    auto bytes = handle->readDataToEndOfFile(slot);
    if (!bytes) return false;
    auto parsed = orl::PropertyList::fromData(*bytes, slot);
    if (!parsed) return false;
    orl::PlistArray *steps = parsed->asArray();
    if (!steps) return invalidSchema(slot);
    for (const auto &step : *steps) {
        const orl::PlistDictionary *element = step.asDictionary();
        const orl::PlistValue *script = element ? element->find(kScriptKey) : nullptr;
        if (!script || !script->isArray()) return invalidSchema(slot);
    }

    std::lock_guard lock(_lock);
    if (_monitorSource) _monitorSource->cancel(); // closes the previous handle
    _monitorSource.reset();
    _schema = std::move(*steps);
    _currentVersion.store(_schema.size(), std::memory_order_release);
    if (!monitorsFileChanges()) {
        handle->closeFile();
        _schemaFile.reset();
        return true;
    }
    _schemaFile = handle;

    // The handler refers to the schema weakly: a private instance may go away while watched. The
    // cancel handler keeps the handle alive until the monitor is done with its descriptor.
    std::weak_ptr<ORLContainerSchema> weak = weak_from_this();
    _monitorSource = orl::FileMonitor::create(
        handle->fileDescriptor(), kSchemaMonitorEvents,
        [weak](unsigned) {
            if (auto schema = weak.lock()) schema->reloadAndReturnError(nullptr);
        },
        [handle] { handle->closeFile(); });
    ErrorRef monitorError;
    if (!_monitorSource->start(&monitorError))
        orl::log::notice("Cannot watch schema {} for changes: {}", _schemaURL.path(),
                         monitorError ? monitorError->summary() : std::string("unknown error"));
    return true;
}

void ORLContainerSchema::withEntries(const std::function<void(const orl::PlistArray &entries)> &fn) const {
    std::lock_guard lock(_lock);
    fn(_schema);
}
