/*
 * Builds writable containers either from given fields or by opening one through its code identity.
 * The field route assigns paths first, then the owner, then the optional archive folder.
 */
#include "support/TestMutableContainer.h"

namespace orl::test {

std::shared_ptr<TestMutableContainer> TestMutableContainer::make(Fields fields) {
    std::shared_ptr<TestMutableContainer> container(new TestMutableContainer());
    container->assignPathFields(fields.home, fields.personaVolume, fields.containerPath, fields.dataPath);
    container->setOwner(fields.owner);
    // Derived from the container path alone; when the flag is false, setBackupPath is not called.
    if (fields.withArchiveFolder) container->setBackupPath(backupPath(fields.containerPath));
    return container;
}

std::shared_ptr<TestMutableContainer>
TestMutableContainer::make(const std::string &home, const std::string &containerPath, CodeIdentityRef owner) {
    Fields fields;
    fields.home = home;
    fields.containerPath = containerPath;
    fields.owner = std::move(owner);
    // Fields not set above keep their defaults, so an archive folder is included.
    return make(std::move(fields));
}

std::shared_ptr<TestMutableContainer>
TestMutableContainer::openThroughReadSide(const CodeIdentityRef &identity, const std::string &home,
                                          ErrorRef *error) {
    std::shared_ptr<TestMutableContainer> container(new TestMutableContainer());
    return container->initWithCodeIdentity(identity, home, error) ? container : nullptr;
}

void TestMutableContainer::startNewArchiveFolder() {
    // Replaces only the backup path; the other fields stay as they are.
    setBackupPath(backupPath(containerPath()));
}

} // namespace orl::test
