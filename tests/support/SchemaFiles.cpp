#include "support/SchemaFiles.h"

#include <orl/Resources.h>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace orl::test {

ScopedResourceDirectory::ScopedResourceDirectory(const std::string &directory) {
    setResourceDirectory(directory);
}

ScopedResourceDirectory::~ScopedResourceDirectory() {
    setResourceDirectory(std::nullopt);
}

PlistValue schemaWithSteps(size_t steps) {
    PlistArray elements;
    for (size_t i = 0; i < steps; ++i) {
        PlistArray entry{PlistValue("mkdir"), PlistValue("step" + std::to_string(i))};
        elements.push_back(PlistDictionary{{"script", PlistValue(PlistArray{PlistValue(entry)})}});
    }
    return PlistValue(std::move(elements));
}

void writeTextFile(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // One write call keeps the time a reader can see half the file short; half a file does not
    // parse, so a reload in that moment fails and the next event's reload sees the whole file.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

void writePlistFile(const std::string &path, const PlistValue &value, PlistFormat format) {
    ErrorRef error;
    auto data = PropertyList::toData(value, format, &error);
    if (!data) throw std::runtime_error("cannot serialize: " + error->summary());
    writeTextFile(path, std::string(data->begin(), data->end()));
}

void replacePlistFile(const std::string &path, const PlistValue &value) {
    std::string temporary = path + ".new";
    writePlistFile(temporary, value);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename over " + path);
}

} // namespace orl::test
