// Schema resource files for tests: a scoped resource folder and builders of schema contents.
#pragma once

#include <orl/PropertyList.h>

#include <optional>
#include <string>

namespace orl::test {

// Points the library's resource folder at `directory` for the lifetime of the object and restores
// the default afterwards.
class ScopedResourceDirectory {
  public:
    explicit ScopedResourceDirectory(const std::string &directory);
    ~ScopedResourceDirectory();
    ScopedResourceDirectory(const ScopedResourceDirectory &) = delete;
    ScopedResourceDirectory &operator=(const ScopedResourceDirectory &) = delete;
};

// A valid schema of `steps` elements; step i makes the folder "step<i>".
PlistValue schemaWithSteps(size_t steps);

// Writes `value` to `path` in place (truncating an existing file, same inode); throws
// std::runtime_error on failure.
void writePlistFile(const std::string &path, const PlistValue &value, PlistFormat format = PlistFormat::XML);
// Writes `text` to `path` in place; throws on failure.
void writeTextFile(const std::string &path, const std::string &text);
// Replaces `path` by a new file holding `value` (written beside it, then renamed over it).
void replacePlistFile(const std::string &path, const PlistValue &value);

} // namespace orl::test
