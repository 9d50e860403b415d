// The abstract action and the factories of the concrete ones. actionWithName, the parser of
// schema action entries, is in src/scripts/ActionEntry.cpp; actionUnsharePreferenceDomain is
// defined with its class.
#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerActionBackupExclude.h>
#include <orl/ORLContainerActionCopy.h>
#include <orl/ORLContainerActionCopyContents.h>
#include <orl/ORLContainerActionMkdir.h>
#include <orl/ORLContainerActionMove.h>
#include <orl/ORLContainerActionMoveContents.h>
#include <orl/ORLContainerActionStopBackupExclude.h>
#include <orl/ORLContainerActionSymlink.h>
#include <orl/ORLContainerActionUnlink.h>

#include <stdexcept>

// The factories below hand out concrete actions through the base reference type. They only build
// the object from the texts given; specifications are evaluated when the action is performed.
ORLContainerAction::~ORLContainerAction() = default;

// Placeholder text for an action that supplies no description; the concrete actions print their
// verb and quoted specifications.
std::string ORLContainerAction::description() const {
    return "<undefined action>";
}

// Getting here is a programming mistake, not a failed action, so it throws std::logic_error
// instead of returning false, and the error location is left untouched. Callers that handle only
// the false result will not catch it.
bool ORLContainerAction::performWithContainer(ORLMutableContainer &, HostFileManager &, ErrorRef *) const {
    throw std::logic_error("performWithContainer:usingFileManager:error: was called on the base class " +
                           className());
}

std::string ORLContainerAction::className() const {
    return "ORLContainerAction";
}

// The argument order is source, then destination, as in the other move and copy factories.
ORLContainerActionRef ORLContainerAction::actionMoveFrom(const std::string &source,
                                                         const std::string &destination) {
    return ORLContainerActionMove::initWithSourcePath(source, destination);
}

// Takes one path and no destination, yet yields the same class as actionMoveFrom, through its
// other initializer.
ORLContainerActionRef ORLContainerAction::actionMoveLiteralPath(const std::string &path) {
    return ORLContainerActionMove::initWithLiteralPath(path);
}

// Differs from actionMoveFrom in the class built: performing it runs transferContents instead of
// transferItem.
ORLContainerActionRef ORLContainerAction::actionMoveContentsOf(const std::string &source,
                                                               const std::string &destination) {
    return ORLContainerActionMoveContents::initWithSourcePath(source, destination);
}

ORLContainerActionRef ORLContainerAction::actionCopyFrom(const std::string &source,
                                                         const std::string &destination) {
    return ORLContainerActionCopy::initWithSourcePath(source, destination);
}

// The contents form of actionCopyFrom, with the same argument order; swapping the two classes
// would change what is transferred, not how it is called.
ORLContainerActionRef ORLContainerAction::actionCopyContentsOf(const std::string &source,
                                                               const std::string &destination) {
    return ORLContainerActionCopyContents::initWithSourcePath(source, destination);
}

// The target comes first here, but the description names the link first: actionSymlinkTo("T", "L")
// describes itself as symlink "L" to "T".
ORLContainerActionRef ORLContainerAction::actionSymlinkTo(const std::string &target,
                                                          const std::string &link) {
    return ORLContainerActionSymlink::initWithTargetPath(target, link);
}

ORLContainerActionRef ORLContainerAction::actionUnlink(const std::string &path) {
    return ORLContainerActionUnlink::initWithPath(path);
}

ORLContainerActionRef ORLContainerAction::actionMakeDirectory(const std::string &path) {
    return ORLContainerActionMkdir::initWithPath(path);
}

// Performing this succeeds even when the mark could not be set; only locking, evaluation or making
// the parent folder can fail it.
ORLContainerActionRef ORLContainerAction::actionBackupExclude(const std::string &path) {
    return ORLContainerActionBackupExclude::initWithPath(path);
}

// The counterpart of actionBackupExclude, with the same tolerance for a mark that could not be
// changed.
ORLContainerActionRef ORLContainerAction::actionStopBackupExclude(const std::string &path) {
    return ORLContainerActionStopBackupExclude::initWithPath(path);
}
