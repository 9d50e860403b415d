// The attacking thread of the race tests, as a hostile application would run it: exchanges two
// names (a real folder of the container and a symbolic link to a folder outside it) with
// renameat2(RENAME_EXCHANGE) as fast as it can, until stopped.
//
// Thread-safety: the object is made, stopped and destroyed by one thread; the attacking thread
// only exchanges the names and counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace orl::test {

class FolderSwapper {
  public:
    // Starts exchanging `nameA` in `folderA` with `nameB` in `folderB` (descriptors that stay open
    // while the swapper runs); an exchange that fails (a name missing) is simply tried again.
    FolderSwapper(int folderA, std::string nameA, int folderB, std::string nameB)
        : _folderA(folderA), _folderB(folderB), _nameA(std::move(nameA)), _nameB(std::move(nameB)) {
        _thread = std::thread([this] {
            while (!_stop.load(std::memory_order_relaxed))
                if (renameat2(_folderA, _nameA.c_str(), _folderB, _nameB.c_str(), RENAME_EXCHANGE) == 0)
                    _swaps.fetch_add(1, std::memory_order_relaxed);
        });
    }
    ~FolderSwapper() { stop(); }
    FolderSwapper(const FolderSwapper &) = delete;
    FolderSwapper &operator=(const FolderSwapper &) = delete;

    // Stops the thread and puts the real folder (a directory) back under `nameA`.
    void stop() {
        if (!_thread.joinable()) return;
        _stop = true;
        _thread.join();
        struct stat st {};
        if (fstatat(_folderA, _nameA.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            renameat2(_folderA, _nameA.c_str(), _folderB, _nameB.c_str(), RENAME_EXCHANGE);
    }
    uint64_t swaps() const { return _swaps.load(); }

  private:
    int _folderA, _folderB;
    std::string _nameA, _nameB;
    std::atomic<bool> _stop{false};
    std::atomic<uint64_t> _swaps{0};
    std::thread _thread;
};

} // namespace orl::test
