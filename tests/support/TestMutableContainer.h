// A test-only writable container whose fields are set directly (no metadata on disk), through
// the protected setters of ORLContainer and ORLMutableContainer.
#pragma once

#include <orl/ORLMutableContainer.h>

#include <memory>
#include <optional>
#include <string>

namespace orl::test {

class TestMutableContainer : public ORLMutableContainer {
  public:
    struct Fields {
        std::optional<std::string> home = std::nullopt;
        std::string containerPath = {};
        CodeIdentityRef owner = nullptr;
        std::optional<std::string> personaVolume = std::nullopt;
        // The data directory; containerPath/"Data" when absent.
        std::optional<std::string> dataPath = std::nullopt;
        // With an archive folder (a fresh backupPath of the container path), or without one.
        bool withArchiveFolder = true;
    };

    static std::shared_ptr<TestMutableContainer> make(Fields fields);
    // Home, container path and owner; an archive folder, no persona volume.
    static std::shared_ptr<TestMutableContainer>
    make(const std::string &home, const std::string &containerPath, CodeIdentityRef owner = nullptr);

    // Opens an existing container through the read side's code-identity initializer (which
    // reaches the writable container's opening by a virtual call). Null with the error on failure.
    static std::shared_ptr<TestMutableContainer>
    openThroughReadSide(const CodeIdentityRef &identity, const std::string &home, ErrorRef *error);

    // Switches to a fresh archive folder, as a successful save does.
    void startNewArchiveFolder();
    // Names `path` as the archive folder (two objects given one name, as two archivings within
    // one hundredth of a second with the same number would have).
    void setArchiveFolder(const std::string &path) { setBackupPath(path); }

  private:
    TestMutableContainer() = default;
};

} // namespace orl::test
