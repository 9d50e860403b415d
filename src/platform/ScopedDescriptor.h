// ScopedDescriptor: owns a file descriptor and closes it when it goes out of scope.
//
// Thread-safety: an object is used by one thread at a time.
#pragma once

#include <unistd.h>
#include <utility>

namespace orl {

class ScopedDescriptor {
  public:
    ScopedDescriptor() = default;
    explicit ScopedDescriptor(int fd) : _fd(fd) {}
    ~ScopedDescriptor() { reset(); }
    ScopedDescriptor(const ScopedDescriptor &) = delete;
    ScopedDescriptor &operator=(const ScopedDescriptor &) = delete;
    ScopedDescriptor(ScopedDescriptor &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    ScopedDescriptor &operator=(ScopedDescriptor &&other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Gives up ownership: the caller closes the returned descriptor.
    int release() { return std::exchange(_fd, -1); }
    // Closes the descriptor now; the close result is not reported.
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
};

} // namespace orl
