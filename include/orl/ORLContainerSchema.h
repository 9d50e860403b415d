// ORLContainerSchema: the versioned layout of containers, read from one of the library's resource
// property lists.
//
// The resource's top level is an array with one element per layout step; element i, a dictionary
// whose "script" array lists the action entries of the step from version i to i + 1. The current
// version is the number of elements. The schema keeps the file it loaded open, watches it with a
// file monitor (delete, write, extend) and reloads itself when it changes; a reload that fails
// keeps the previous content, handle and monitor.
//
// Callers use the shared instances of the two subclasses (ORLPersonalContainerSchema,
// ORLEnterpriseContainerSchema); initWithSchema makes a private instance for a resource name (for
// tests and tools). The monitor's handler refers to its schema weakly and holds a strong
// reference only while it runs a reload, so a private instance is destroyed when its last owner
// lets go, and the destructor cancels its monitor. The shared instances are kept by their
// subclass for the life of the process and are never destroyed.
//
// Thread-safety: every operation may be called from any thread. Reloads (from callers and from the
// monitor, which runs on the shared work pool) parse without the lock and install the result
// under the schema's lock, so the last reload to take the lock wins. currentVersion reads one
// atomic word without the lock. Code that needs the entries must read them under the same lock, through
// withEntries, so that it sees one consistent array.
#pragma once

#include <orl/Export.h>
#include <orl/HostError.h>
#include <orl/PropertyList.h>
#include <orl/URL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class HostFileHandle;
class ORLContainerUpgradeScript;
namespace orl {
class FileMonitor;
}

class ORL_EXPORT ORLContainerSchema : public std::enable_shared_from_this<ORLContainerSchema> {
  public:
    // A schema loaded from the resource `resourceName`.plist of the library's resource folder.
    // When the first load fails (the resource is missing, unreadable, not a property list or not
    // a valid schema) it raises orl::HostException named orl::kGenericException with the reason
    // "Failed to read schema from <URL>: <error summary>" and user information whose
    // orl::kUnderlyingErrorKey entry holds the error; no object is returned.
    static std::shared_ptr<ORLContainerSchema> initWithSchema(const std::string &resourceName);
    // The base class cannot be made without a resource name: always null.
    static std::shared_ptr<ORLContainerSchema> init();

    // Whether schemas watch their resource file and reload on change (the default: true). A caller
    // that never runs long (a one-shot tool) turns it off before the first schema is loaded, the
    // shared ones included; loads and reloads made while it is off start no monitor, keep no
    // descriptor open and so start no thread. Cannot fail; callable from any thread.
    static void setMonitorsFileChanges(bool enabled);
    static bool monitorsFileChanges();

    virtual ~ORLContainerSchema();
    ORLContainerSchema(const ORLContainerSchema &) = delete;
    ORLContainerSchema &operator=(const ORLContainerSchema &) = delete;

    // Reads the resource file again (opened anew by its URL) and, when it is a valid schema,
    // installs it with a new handle and monitor. On failure: false with the file handle's error,
    // the property-list parser's error, or ORLContainerErrorInvalidMetadata without user
    // information (an element that is not a dictionary with an array "script", or a top level
    // that is not an array); the schema keeps its previous content, handle and monitor. Without
    // `error` (the monitor's reloads) a failure is logged at debug level: "Schema <path> not
    // reloaded: <error summary>".
    bool reloadAndReturnError(ErrorRef *error = nullptr);

    // The number of layout steps of the loaded schema (0 once the object is being destroyed).
    uint64_t currentVersion() const { return _currentVersion.load(std::memory_order_acquire); }

    // The resource file's location and the resource name it was made from.
    const orl::URL &schemaURL() const { return _schemaURL; }
    const std::string &resourceName() const { return _resourceName; }

    // Runs `fn` with the loaded top-level array while holding the schema's lock, so that no reload
    // replaces it meanwhile. `fn` must not call reloadAndReturnError or withEntries on this schema.
    void withEntries(const std::function<void(const orl::PlistArray &entries)> &fn) const;

    // The action entries of the steps from `version` up to the current version, in order, as one
    // script, read under the schema's lock (a reload waits until it is built). From the current
    // version or above: a script without actions. Null on failure, with the error of
    // ORLContainerAction::actionWithName for an entry it rejects, or ORLContainerErrorInvalidAction
    // "invalid action entry <j> in step <i> of the schema" for an entry that is not a non-empty
    // array whose first element is a string (both counted from 0); the lock is released either way.
    std::shared_ptr<const ORLContainerUpgradeScript>
    upgradeScriptFromSchemaVersion(uint64_t version, ErrorRef *error = nullptr) const;

  protected:
    // Fixes the resource URL: `resourceName`.plist in the resource folder (its would-be place there
    // when the file is missing). Loads nothing.
    explicit ORLContainerSchema(std::string resourceName);

    // The rest of initialization, behind initWithSchema and the subclasses' init: runs the first
    // load and raises as initWithSchema describes. The object must already be owned by a
    // std::shared_ptr (the monitor refers back to it).
    void initialize();

  private:
    bool reload(ErrorRef *error);
    // A started monitor of `handle`'s file that reloads this schema on a change.
    std::shared_ptr<orl::FileMonitor> watch(const std::shared_ptr<HostFileHandle> &handle);

    orl::URL _schemaURL;
    std::string _resourceName;
    orl::PlistArray _schema;                          // guarded by _lock
    std::atomic<uint64_t> _currentVersion{0};         // written under _lock
    std::shared_ptr<HostFileHandle> _schemaFile;      // guarded by _lock
    std::shared_ptr<orl::FileMonitor> _monitorSource; // guarded by _lock
    std::atomic<uint64_t> _openGeneration{0};         // counts the reloads' openings
    uint64_t _publishedGeneration = 0;                // guarded by _lock
    mutable std::mutex _lock;
};
