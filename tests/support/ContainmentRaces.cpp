#include "support/ContainmentRaces.h"

#include <orl/ORLContainerAction.h>
#include <orl/ORLContainerArchivedFile.h>
#include <orl/ORLContainerFileManager.h>
#include <orl/Path.h>

#include "mutable/Makedir.h"
#include "support/FolderSwapper.h"
#include "support/RunOf.h"
#include "support/TestMutableContainer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace orl::test {

namespace {

const std::string kIdentifier = "com.example.Race";

// Everything below `root` except the subtree `skip`: relative path -> kind, mode, content or
// link target. Links are never followed.
void snapshotInto(const std::string &root, const std::string &relative, const std::string &skip,
                  std::map<std::string, std::string> &out) {
    const std::string full = relative.empty() ? root : root + "/" + relative;
    if (full == skip) return;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
        out[relative] = "missing";
        return;
    }
    std::string mode = std::to_string(st.st_mode & 07777);
    // The backup-exclusion attribute counts as a change too.
    char mark[32];
    const ssize_t marked =
        S_ISLNK(st.st_mode) ? -1 : lgetxattr(full.c_str(), "user.xdg.robots.backup", mark, sizeof mark);
    if (marked >= 0) mode += " excluded=" + std::string(mark, static_cast<size_t>(marked));
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(full.c_str(), target, sizeof target);
        out[relative] = "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        std::string content;
        int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buffer[256];
        ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer) : -1;
        if (fd >= 0) close(fd);
        if (n > 0) content.assign(buffer, static_cast<size_t>(n));
        out[relative] = "file " + mode + " " + std::to_string(st.st_nlink) + " " + content;
    } else if (S_ISDIR(st.st_mode)) {
        out[relative] = "dir " + mode;
        DIR *dir = opendir(full.c_str());
        if (!dir) return;
        std::vector<std::string> names;
        while (auto *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(dir);
        for (const auto &name : names)
            snapshotInto(root, relative.empty() ? name : relative + "/" + name, skip, out);
    } else {
        out[relative] = "other " + mode;
    }
}

std::string describeDifference(const std::map<std::string, std::string> &before,
                               const std::map<std::string, std::string> &after) {
    // Reports just one difference, new and changed items before removed ones and in path order
    // within each group. An empty result means that the two snapshots are equal.
    for (const auto &[key, value] : after) {
        auto it = before.find(key);
        if (it == before.end()) return "new outside: " + key + " (" + value + ")";
        if (it->second != value) return "changed outside: " + key + " (" + it->second + " -> " + value + ")";
    }
    for (const auto &[key, value] : before)
        if (!after.count(key)) return "removed outside: " + key;
    return {};
}

// Replaces the file inside the folder behind the descriptor, whatever name that folder has at the
// moment, so the exchanging thread cannot divert it. Failures are silent, because a round must go
// on.
void writeAt(int folder, const std::string &name, const std::string &content, mode_t mode = 0644) {
    // Removing the old name first lets O_EXCL succeed, and it also drops a link left there instead
    // of writing through it.
    unlinkat(folder, name.c_str(), 0);
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
        // The round goes on; the scenario's call then sees whatever is there.
    }
    // The mode given to openat is reduced by the umask; this sets it exactly.
    fchmod(fd, mode);
    close(fd);
}

// The error is dropped because the item is often absent, for example in the first round.
void clearAt(int folder, const std::string &name) {
    const std::string display = name;
    HostFileManager::defaultManager()->removeItemAt(ItemAt{folder, name, display}, nullptr);
}

// A missing file, a link and an empty file all give an empty string, so callers can only look for
// text that should not be there.
std::string readAt(int folder, const std::string &name) {
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

class Arena {
  public:
    Arena() {
        std::string templ = temporaryDirectory() + "/orl-race-XXXXXX";
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root = templ;
        home = root + "/home";
        containerPath = home + "/Library/Containers/" + kIdentifier;
        data = containerPath + "/Data";
        outside = home + "/Documents";
        auto fm = HostFileManager::defaultManager();
        fm->createDirectory(data + "/a", true, std::nullopt);
        buildOutside();
        container = TestMutableContainer::make(home, containerPath);
        fileManager = std::make_shared<ORLContainerFileManager>(container);
        dataFolder = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        realA = open((data + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        symlink(outside.c_str(), (data + "/a.swap").c_str());
        writeAt(dataFolder, "file", "data file");
        baseline = snapshotOutside();
    }
    ~Arena() {
        if (dataFolder >= 0) close(dataFolder);
        if (realA >= 0) close(realA);
        HostFileManager::defaultManager()->removeItem(root);
    }

    // Puts the outside folder into its known state, both at the start and after an escape. It is
    // removed first, so stray items in it go as well.
    void buildOutside() {
        auto fm = HostFileManager::defaultManager();
        fm->removeItem(outside);
        fm->createDirectory(outside + "/sub", true, std::nullopt);
        // Set explicitly so that the modes in the snapshot do not depend on the umask.
        chmod(outside.c_str(), 0755);
        chmod((outside + "/sub").c_str(), 0755);
        int folder = open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // These are names that the rounds use under Data/a, so a call led through the link finds a
        // real item to damage. The "outside " prefix of the contents is what the inside checks
        // look for.
        for (const char *name : {"f", "g", "victim", "src", "dst", "copy", "hard"})
            writeAt(folder, name, std::string("outside ") + name);
        close(folder);
        fm->createDirectory(root + "/elsewhere", true, std::nullopt);
    }

    std::map<std::string, std::string> snapshotOutside() const {
        std::map<std::string, std::string> out;
        // Starts at the temporary root and not at the outside folder, so changes elsewhere in the
        // home are noticed too.
        snapshotInto(root, "", containerPath, out);
        return out;
    }

    // Compares with the baseline; on a difference restores the outside and returns what changed.
    std::string checkAndRepair() {
        auto now = snapshotOutside();
        std::string difference = describeDifference(baseline, now);
        if (!difference.empty()) {
            buildOutside();
            // Taken again because the rebuild only restores the outside folder. A change left in
            // another place becomes part of the new baseline and is not counted again in later
            // rounds.
            baseline = snapshotOutside();
        }
        return difference;
    }

    std::string root, home, containerPath, data, outside;
    std::shared_ptr<TestMutableContainer> container;
    std::shared_ptr<ORLContainerFileManager> fileManager;
    int dataFolder = -1, realA = -1;
    std::map<std::string, std::string> baseline;
    // A run that a scenario holds over all its rounds (let go before the container).
    std::unique_ptr<ContainerRun> heldRun;
};

struct Scenario {
    std::function<std::unique_ptr<FolderSwapper>(Arena &)> setUp; // prepares and starts the attack
    std::function<void(Arena &)> round;
    std::function<std::string(Arena &)> insideCheck; // optional: what leaked into the container
};

// The common attack: Data/a (a real folder) against Data/a.swap (a link to the real home's Documents).
std::unique_ptr<FolderSwapper> swapDataFolder(Arena &arena) {
    return std::make_unique<FolderSwapper>(arena.dataFolder, "a", arena.dataFolder, "a.swap");
}

std::string archiveFolderOf(Arena &arena) {
    return arena.container->backupURL()->path();
}

Scenario scenarioNamed(const std::string &name) {
    ErrorRef ignored;
    if (name == "makedir")
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "b");
                    makedir(a.data + "/a/b/c", *runOf(*a.container, *a.fileManager),
                            orl::MakedirLinks::Replace, nullptr);
                },
                nullptr};
    if (name == "backupFile")
        return {swapDataFolder,
                [](Arena &a) {
                    writeAt(a.realA, "f", "data f");
                    a.container->backupFile(URL::fileURLWithPath(a.data + "/a/f"), *a.fileManager, nullptr);
                },
                nullptr};
    if (name == "backupFile-one-run")
        // Every round archives within one run, which keeps the folder of the first item.
        return {
            [](Arena &a) {
                a.heldRun = runOf(*a.container, *a.fileManager);
                writeAt(a.realA, "f", "data f");
                if (!a.container->backupFile(URL::fileURLWithPath(a.data + "/a/f"), *a.fileManager, nullptr))
                    throw std::runtime_error("the first archive failed");
                return swapDataFolder(a);
            },
            [](Arena &a) {
                writeAt(a.realA, "f", "data f");
                a.container->backupFile(URL::fileURLWithPath(a.data + "/a/f"), *a.fileManager, nullptr);
            },
            nullptr};
    if (name == "restoreFile-data" || name == "restoreFile-archive") {
        const bool inArchive = name == "restoreFile-archive";
        auto archived = std::make_shared<std::shared_ptr<const ORLContainerArchivedFile>>();
        auto archiveA = std::make_shared<int>(-1);
        return {[archived, archiveA, inArchive](Arena &a) -> std::unique_ptr<FolderSwapper> {
                    const std::string folder = archiveFolderOf(a) + "/a";
                    HostFileManager::defaultManager()->createDirectory(folder, true, std::nullopt);
                    *archiveA = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    writeAt(*archiveA, "g", "archived g");
                    auto listed = ORLContainerArchivedFile::archivedFilesWithPath("a/g", a.container);
                    if (!listed || listed->empty())
                        throw std::runtime_error("the archived item is not listed");
                    *archived = listed->front();
                    if (!inArchive) return swapDataFolder(a);
                    int archiveFolder = open(archiveFolderOf(a).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    symlink(a.outside.c_str(), (archiveFolderOf(a) + "/a.swap").c_str());
                    // The descriptor stays open for the run (the arena's tree is removed at the end).
                    return std::make_unique<FolderSwapper>(archiveFolder, "a", archiveFolder, "a.swap");
                },
                [archived](Arena &a) {
                    clearAt(a.realA, "g");
                    a.container->restoreFile(**archived, *a.fileManager, nullptr);
                },
                [](Arena &a) -> std::string {
                    std::string content = readAt(a.realA, "g");
                    if (content.rfind("outside", 0) == 0) return "copied from outside into Data: " + content;
                    return {};
                }};
    }
    if (name == "backupFile-held-archive") {
        auto held = std::make_shared<int>(-1);
        return {
            [held](Arena &a) -> std::unique_ptr<FolderSwapper> {
                // An earlier archive moves Data/h (with its folder x) into the archive while the
                // application keeps a descriptor of it.
                auto fm = HostFileManager::defaultManager();
                fm->createDirectory(a.data + "/h/x", true, std::nullopt);
                *held = open((a.data + "/h").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (!a.container->backupFile(URL::fileURLWithPath(a.data + "/h"), *a.fileManager, nullptr))
                    throw std::runtime_error("the first archive failed");
                symlinkat(a.outside.c_str(), *held, "x.swap");
                return std::make_unique<FolderSwapper>(*held, "x", *held, "x.swap");
            },
            [](Arena &a) {
                HostFileManager::defaultManager()->createDirectory(a.data + "/h/x", true, std::nullopt);
                int x = open((a.data + "/h/x").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (x < 0) return;
                writeAt(x, "f", "data f");
                close(x);
                a.container->backupFile(URL::fileURLWithPath(a.data + "/h/x/f"), *a.fileManager, nullptr);
            },
            nullptr};
    }
    if (name == "fm-remove")
        return {swapDataFolder,
                [](Arena &a) {
                    writeAt(a.realA, "victim", "data victim");
                    a.fileManager->removeItem(a.data + "/a/victim", nullptr);
                },
                nullptr};
    if (name == "control-unconfined-remove")
        return {swapDataFolder,
                [](Arena &a) {
                    writeAt(a.realA, "victim", "data victim");
                    HostFileManager::defaultManager()->removeItem(a.data + "/a/victim", nullptr);
                },
                nullptr};
    if (name == "fm-move")
        return {swapDataFolder,
                [](Arena &a) {
                    writeAt(a.realA, "src", "data src");
                    clearAt(a.realA, "dst");
                    a.fileManager->moveItem(a.data + "/a/src", a.data + "/a/dst", nullptr);
                },
                nullptr};
    if (name == "fm-copy")
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "copy");
                    clearAt(a.dataFolder, "copied");
                    a.fileManager->copyItem(a.data + "/file", a.data + "/a/copy", nullptr);
                    a.fileManager->copyItem(a.data + "/a/g", a.data + "/copied", nullptr);
                },
                [](Arena &a) -> std::string {
                    std::string content = readAt(a.dataFolder, "copied");
                    if (content.rfind("outside", 0) == 0) return "copied from outside into Data: " + content;
                    return {};
                }};
    if (name == "fm-link")
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "hard");
                    a.fileManager->linkItem(a.data + "/file", a.data + "/a/hard", nullptr);
                },
                nullptr};
    if (name == "fm-createDirectory")
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "newdir");
                    FileAttributes attributes;
                    attributes.posixPermissions = 0700;
                    a.fileManager->createDirectory(a.data + "/a/newdir/sub", true, attributes, nullptr);
                },
                nullptr};
    if (name == "fm-createSymbolicLink")
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "newlink");
                    a.fileManager->createSymbolicLink(a.data + "/a/newlink", "target", nullptr);
                },
                nullptr};
    if (name == "action-symlink")
        // The symlink action through the container file manager: its link's folder is found in one
        // kernel walk and the link made in that folder's descriptor.
        return {swapDataFolder,
                [](Arena &a) {
                    clearAt(a.realA, "newlink");
                    ORLContainerAction::actionSymlinkTo("${container}/file", "${container}/a/newlink")
                        ->performWithContainer(*a.container, *a.fileManager, nullptr);
                },
                nullptr};
    if (name == "action-backup-exclude")
        // The backup-exclude action through the container file manager: a folder found beneath the
        // container in one kernel walk is marked through that descriptor.
        return {swapDataFolder,
                [](Arena &a) {
                    mkdirat(a.realA, "sub", 0700);
                    ORLContainerAction::actionBackupExclude("${container}/a/sub")
                        ->performWithContainer(*a.container, *a.fileManager, nullptr);
                },
                nullptr};
    if (name == "fm-setAttributes")
        return {swapDataFolder,
                [](Arena &a) {
                    writeAt(a.realA, "victim", "data victim", 0644);
                    FileAttributes attributes;
                    attributes.posixPermissions = 0600;
                    attributes.modificationDate = 1000000000.0;
                    a.fileManager->setAttributes(a.data + "/a/victim", attributes, nullptr);
                },
                nullptr};
    if (name.rfind("source-", 0) == 0) {
        // An action whose source lies in the swapped folder: "source-move", "source-copy",
        // "source-move-contents", "source-copy-contents", through the container file manager, or
        // with "-default" through the default host file manager.
        const bool viaDefault = name.size() > 8 && name.compare(name.size() - 8, 8, "-default") == 0;
        const std::string kind = name.substr(7, name.size() - 7 - (viaDefault ? 8 : 0));
        const bool contents = kind.find("contents") != std::string::npos;
        const std::string sourceSpec = contents ? "${container}/a" : "${container}/a/src";
        ORLContainerActionRef action;
        if (kind == "move") action = ORLContainerAction::actionMoveFrom(sourceSpec, "${container}/got");
        if (kind == "copy") action = ORLContainerAction::actionCopyFrom(sourceSpec, "${container}/got");
        if (kind == "move-contents")
            action = ORLContainerAction::actionMoveContentsOf(sourceSpec, "${container}/got");
        if (kind == "copy-contents")
            action = ORLContainerAction::actionCopyContentsOf(sourceSpec, "${container}/got");
        if (!action) throw std::runtime_error("unknown race scenario " + name);
        return {swapDataFolder,
                [action, viaDefault](Arena &a) {
                    writeAt(a.realA, "src", "data src");
                    clearAt(a.dataFolder, "got");
                    HostFileManager &manager = viaDefault ? *HostFileManager::defaultManager()
                                                          : static_cast<HostFileManager &>(*a.fileManager);
                    action->performWithContainer(*a.container, manager, nullptr);
                },
                // A copy takes nothing away outside: what it brought into Data is looked at.
                [contents](Arena &a) -> std::string {
                    if (!contents) {
                        std::string content = readAt(a.dataFolder, "got");
                        if (content.rfind("outside", 0) == 0)
                            return "copied from outside into Data: " + content;
                        return {};
                    }
                    int got = openat(a.dataFolder, "got", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (got < 0) return {};
                    std::string found;
                    DIR *dir = fdopendir(got);
                    if (!dir) {
                        close(got);
                        return {};
                    }
                    while (auto *e = readdir(dir)) {
                        const std::string entry = e->d_name;
                        if (entry == "." || entry == "..") continue;
                        if (entry != "src" || readAt(dirfd(dir), entry).rfind("outside", 0) == 0) {
                            found = "taken from outside into Data: " + entry;
                            break;
                        }
                    }
                    closedir(dir);
                    return found;
                }};
    }
    (void)ignored;
    throw std::runtime_error("unknown race scenario " + name);
}

} // namespace

const std::vector<std::string> &raceScenarios() {
    static const std::vector<std::string> names{"makedir",
                                                "backupFile",
                                                "restoreFile-data",
                                                "restoreFile-archive",
                                                "backupFile-held-archive",
                                                "backupFile-one-run",
                                                "fm-remove",
                                                "fm-move",
                                                "fm-copy",
                                                "fm-link",
                                                "fm-createDirectory",
                                                "fm-createSymbolicLink",
                                                "fm-setAttributes",
                                                "action-symlink",
                                                "action-backup-exclude",
                                                "source-move",
                                                "source-copy",
                                                "source-move-contents",
                                                "source-copy-contents",
                                                "source-move-default",
                                                "source-copy-default",
                                                "source-move-contents-default",
                                                "source-copy-contents-default"};
    return names;
}

// Ends at whichever limit comes first. The time is checked only between rounds, so the last round
// may run past the deadline, and a limit of zero rounds or seconds runs none.
RaceFigures runRaceScenario(const std::string &name, uint64_t maxRounds, double seconds) {
    // Looked up before the arena is built, so an unknown name throws without creating a directory.
    Scenario scenario = scenarioNamed(name);
    Arena arena;
    RaceFigures figures;
    // Declared after the arena and therefore destroyed before it, which joins the thread while the
    // descriptors and the tree still exist.
    auto swapper = scenario.setUp(arena);
    // Taken again after the set-up, so that nothing it made outside the container counts as an
    // escape.
    arena.baseline = arena.snapshotOutside();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (figures.rounds < maxRounds && std::chrono::steady_clock::now() < deadline) {
        scenario.round(arena);
        ++figures.rounds;
        std::string escape = arena.checkAndRepair();
        // A round counts as one escape at most: the inside check runs only when the outside is
        // unchanged.
        if (escape.empty() && scenario.insideCheck) escape = scenario.insideCheck(arena);
        if (!escape.empty()) {
            ++figures.escapes;
            // Only the first description is kept, while later escapes just raise the count.
            if (figures.firstEscape.empty()) figures.firstEscape = escape;
        }
    }
    // Joined before the count is read, so the figure is final.
    swapper->stop();
    figures.swaps = swapper->swaps();
    return figures;
}

} // namespace orl::test
