// The lock a writing program holds on a store file as long as it is open: a second writer is
// refused, and the system lets go of it when the program ends however it ends (a kill too).
#pragma once

#include <string>

namespace qvt::results {

class StoreLock {
  public:
    // Takes the lock on the file `path` (made when missing), or throws StoreError with the
    // reason ("in use by another program" when another holds it).
    explicit StoreLock(const std::string& path);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

  private:
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
#endif
};

}  // namespace qvt::results
