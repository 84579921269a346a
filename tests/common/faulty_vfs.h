/*
 * Registers a copy of SQLite's default file layer with the open call replaced, so that each file
 * opened gets a small header with its own method table in front of the default layer's file
 * object. Calls on the file pass through that table to the default layer, and only writes and
 * truncations look at the chosen fault first. SQLite's callbacks are plain function pointers, so
 * the fault and the default layer sit in statics they can reach. A database opened before the
 * object was made is not affected.
 */
#pragma once
// A SQLite file layer over the default one whose writes can be made to fail
// the way a full disk or a read-only one makes them fail. While a FaultyVfs
// lives it is the default for every database opened in the process; only
// one may live at a time.

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace brenvik::testing {

class FaultyVfs {
public:
    enum class Fault { NONE, FULL, READONLY };

    FaultyVfs() {
        // This must come before the registration below. With a second object alive, the layer
        // found here would be our own, and open() would call itself without end.
        base_ = sqlite3_vfs_find(nullptr);
        base_vfs() = base_;
        static sqlite3_vfs vfs;
        // The copy keeps the default functions for deleting, checking access, time and the rest,
        // along with the data they rely on.
        vfs = *base_;
        vfs.zName = "brenvik-faulty";
        // SQLite allocates this many bytes per open file. If File took 8 and the default layer
        // 120, the sum would be 128.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs.xOpen = &FaultyVfs::open;
        vfs_ = &vfs;
        sqlite3_vfs_register(vfs_, 1);
    }
    ~FaultyVfs() {
        // Once our layer is gone SQLite may pick another default, so the earlier one is named
        // again explicitly. The fault is static and would otherwise carry over to the next object.
        sqlite3_vfs_unregister(vfs_);
        sqlite3_vfs_register(base_, 1);
        fault() = Fault::NONE;
    }
    FaultyVfs(const FaultyVfs&) = delete;
    FaultyVfs& operator=(const FaultyVfs&) = delete;

    // From now on every write fails with this fault (NONE: none does).
    void set(Fault f) { fault() = f; }

private:
    // Our part of an open file; the default layer's own part follows it.
    struct File {
        // Must stay the first member: SQLite hands out a pointer to it, which as_file() casts back
        // to File.
        sqlite3_file base;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static std::atomic<Fault>& fault() {
        static std::atomic<Fault> value{Fault::NONE};
        return value;
    }
    static sqlite3_vfs*& base_vfs() {
        static sqlite3_vfs* vfs = nullptr;
        return vfs;
    }
    static File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return as_file(f)->real(); }
    // Called only while a fault is set, so whatever is not FULL is READONLY.
    static int failure() { return fault() == Fault::FULL ? SQLITE_FULL : SQLITE_READONLY; }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        File* ours = as_file(file);
        // The method pointer stays null if the open fails, which tells SQLite there is nothing to
        // close.
        std::memset(&ours->base, 0, sizeof ours->base);
        const int rc = base_vfs()->xOpen(base_vfs(), name, ours->real(), flags, out_flags);
        if (rc != SQLITE_OK) return rc;
        ours->base.pMethods = &methods();
        return SQLITE_OK;
    }

    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods io = [] {
            sqlite3_io_methods m;
            std::memset(&m, 0, sizeof m);
            // Version 3 tells SQLite that the shared-memory and fetch methods below are present.
            m.iVersion = 3;
            m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
            m.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
                return real(f)->pMethods->xRead(real(f), buf, n, off);
            };
            m.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
                // The fault is returned before the default layer is called, so no part of the data
                // reaches the file. Reads, locks and syncs still work.
                if (fault() != Fault::NONE) return failure();
                return real(f)->pMethods->xWrite(real(f), buf, n, off);
            };
            m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                if (fault() != Fault::NONE) return failure();
                return real(f)->pMethods->xTruncate(real(f), size);
            };
            m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
            m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                return real(f)->pMethods->xFileSize(real(f), size);
            };
            m.xLock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); };
            m.xUnlock = [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); };
            m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return real(f)->pMethods->xCheckReservedLock(real(f), out);
            };
            m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return real(f)->pMethods->xFileControl(real(f), op, arg);
            };
            m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
            m.xDeviceCharacteristics = [](sqlite3_file* f) {
                return real(f)->pMethods->xDeviceCharacteristics(real(f));
            };
            m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
            };
            m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
            };
            m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
                return real(f)->pMethods->xFetch(real(f), off, n, out);
            };
            m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), off, p);
            };
            return m;
        }();
        return io;
    }

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace brenvik::testing
