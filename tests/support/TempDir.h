// A fresh temporary directory for one test, removed with everything in it afterwards (modes
// and inode flags that would stop the removal are cleared first).
#pragma once

#include <string>

namespace orl::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory's real path (symbolic links resolved).
    const std::string &path() const { return _path; }
    // path() + "/" + relative.
    std::string sub(const std::string &relative) const;
    // Writes `content` to path() + "/" + relative, creating missing parent directories.
    std::string write(const std::string &relative, const std::string &content = {}) const;
    // Creates the directory path() + "/" + relative and its missing parents.
    std::string mkdir(const std::string &relative) const;

  private:
    std::string _path;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFile(const std::string &path);

} // namespace orl::test
