// Test-only SQLite file layer that wraps the default one and fails the next N writes or syncs
// on demand, to show what the database layer does when a COMMIT cannot reach the disk.
// Installed as the default file layer for the object's lifetime; the engine itself registers
// no file layer.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace dba::testing {

// Each file SQLite opens through this layer is a shim placed in front of the wrapped layer's own
// file object. Calls on the shim go to the real file, except that write and sync first ask the
// owner's counters whether to fail.
class failing_vfs {
 public:
  // Starts from a copy of the default layer, so every entry not replaced here, such as deleting a
  // file, keeps the default function.
  failing_vfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "dba_failing";
    // SQLite allocates this many bytes per open file, so one block holds the shim and, right
    // behind it, the real file that `open` finds at `shim + 1`.
    vfs_.szOsFile = static_cast<int>(sizeof(file)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &failing_vfs::open;
    vfs_.pNext = nullptr;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Connections opened through this layer must be closed first, because their files point to this
  // object and its counters.
  ~failing_vfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  // SQLite keeps the address of `vfs_`, and `pAppData` holds `this`, so the object must stay where
  // it was built.
  failing_vfs(const failing_vfs&) = delete;
  failing_vfs& operator=(const failing_vfs&) = delete;

  // Counts down over all files opened through this object together, journals included; zero lets
  // calls through.
  std::atomic<int> fail_writes{0};
  std::atomic<int> fail_syncs{0};

 private:
  struct file {
    // Must stay the first member: SQLite hands back a `sqlite3_file*`, which the callbacks cast to
    // `file*`.
    sqlite3_file base;
    sqlite3_file* real;
    failing_vfs* owner;
  };

  // Uses up one failure if any is left. A failed exchange reloads `n`, so concurrent callers never
  // take the same one or push the counter below zero: from 2, two calls return true and the third
  // false.
  static bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
      if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<failing_vfs*>(vfs->pAppData);
    auto* shim = reinterpret_cast<file*>(f);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->owner = self;
    const int rc = self->base_->xOpen(self->base_, name, shim->real, flags, out);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so the shim has
    // methods exactly when the real file does.
    shim->base.pMethods = shim->real->pMethods ? &methods : nullptr;
    return rc;
  }

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<file*>(f)->real; }
  static failing_vfs* owner(sqlite3_file* f) { return reinterpret_cast<file*>(f)->owner; }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), p, n, off);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    // Returns before the real write, so the file keeps its old content.
    if (take(owner(f)->fail_writes)) return SQLITE_IOERR_WRITE;
    return real(f)->pMethods->xWrite(real(f), p, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (take(owner(f)->fail_syncs)) return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
  }
  static int check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }

  // Version 1: no shared memory and no memory mapping, so every write goes through `write`.
  static inline const sqlite3_io_methods methods = {1,
                                                    &close,
                                                    &read,
                                                    &write,
                                                    &truncate,
                                                    &sync,
                                                    &file_size,
                                                    &lock,
                                                    &unlock,
                                                    &check_reserved,
                                                    &file_control,
                                                    &sector_size,
                                                    &device_characteristics,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr};

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
};

}  // namespace dba::testing
