// The lock a writing program holds on a store file as long as it is open: a second writer is
// refused, and the system lets go of it when the program ends however it ends (a kill too).
// A reader of the history looks at it to tell a run under way from one whose program is gone.
#pragma once

#include <string>

namespace qvt::results {

class StoreLock {
  public:
    // Takes the lock on the file `path` (made when missing), or throws StoreError with the
    // reason ("in use by another program" when another holds it). A reader looking at the
    // lock (WriterProbe) holds it for a moment: it is waited for, up to a second, before the
    // store is called in use.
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

// A reader's look at a store's lock file: whether a writer holds it, found without waiting,
// without writing and without making the file. While it finds none it holds the lock shared
// until it goes, so that no writer starts, and begins a run, while the reader takes the open
// runs it reads for runs whose program is gone; such a writer waits for it (StoreLock).
class WriterProbe {
  public:
    enum class Found {
        NoLockFile,  // no writer has ever opened the store (or its lock file was removed)
        NoWriter,    // the lock is free: held shared by this probe now
        Writer,      // a writer holds it: its runs are under way
        Unknown,     // the lock file cannot be opened or looked at (its rights, its disk)
    };
    explicit WriterProbe(const std::string& path);
    ~WriterProbe();
    WriterProbe(const WriterProbe&) = delete;
    WriterProbe& operator=(const WriterProbe&) = delete;

    Found found() const { return found_; }

  private:
    Found found_ = Found::Unknown;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace qvt::results
