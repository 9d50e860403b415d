// ORLContainerActionUnsharePreferenceDomain: ends the sharing of one preference domain between the
// container and the user's home directory.
//
// On its first run for a container it moves the domain's preference files
// ("Library/Preferences/<domain>.plist", then "Library/Preferences/ByHost/<domain>.<by-host
// identifier>.plist") from the home directory into the data directory, replacing (deleting, not
// archiving) what the container held there, and records the fact with the trigger file
// ".<domain>.unshared" in the container directory, an empty file of mode 0600 created with
// O_CREAT|O_EXCL|O_NOFOLLOW. When the last regular home file it handled could not be moved, the
// trigger file is deleted again so that the next run tries once more. On every later run it
// checks that the container's copies are regular files and replaces one that is not by the
// newest regular copy the container's archive holds (restoreFile). Paths inside the container are
// written under the containment rule of every action (ORLContainerAction.h). Without a by-host
// identifier for this machine only the plain file is handled.
//
// Made only by ORLContainerAction::actionUnsharePreferenceDomain; it has no entry name.
// Thread-safety: immutable; perform it on one thread (the container's registry queue) at a time.
// Two runs racing on a container that is not unshared yet: the exclusive creation of the trigger
// file lets only one of them move files.
#pragma once

#include <orl/ORLContainerAction.h>

#include <string>

class ORL_EXPORT ORLContainerActionUnsharePreferenceDomain : public ORLContainerAction {
  public:
    // An action for the domain as given (checked when performed).
    static std::shared_ptr<const ORLContainerActionUnsharePreferenceDomain>
    initWithDomain(const std::string &domain);

    // "unshare-preference "<domain>"".
    std::string description() const override;

    // False with ORLBundleIdPassesSanityCheck's error (POSIX 100022) for a domain it rejects,
    // before anything is touched; false without an error for a container without home directory;
    // false with the archive listing's, the removal's (not-found tolerated) or restoreFile's error
    // in the recovery run. A trigger file that cannot be created for another reason than its
    // existence is logged ("failed to open unsymlink trigger file for <domain>") and the action
    // succeeds without moving anything. A home file that cannot be moved is logged ("failed to
    // move <url> to <url>") and the action still succeeds.
    bool performWithContainer(ORLMutableContainer &container, HostFileManager &fileManager,
                              ErrorRef *error = nullptr) const override;
    std::string className() const override;

    // The preference domain, as given.
    const std::string &domain() const { return _domain; }

  private:
    explicit ORLContainerActionUnsharePreferenceDomain(std::string domain) : _domain(std::move(domain)) {}

    const std::string _domain;
};
