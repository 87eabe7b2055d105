// A thin RAII layer over the HDF5 C library for files that are built in memory and handed on as
// bytes (request bodies): the file lives in HDF5's core driver without a backing store, so no
// file ever appears on disk, and `Image` gives the bytes of the finished file.
//
// The library as Debian builds it is not thread-safe: every HDF5 call of the process runs under
// one mutex. A MemoryFile holds that mutex for its whole life, and every handle it opens is
// closed before the mutex is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace libvek::hdf5 {

// The process-wide mutex of the HDF5 library.
std::mutex& LibraryMutex();

// The element types of datasets: native 32-bit floats and 32-bit unsigned integers.
enum class ElementType : std::uint8_t { Float32, UInt32 };

// The content of a dataset stored as one chunk that covers it, shuffled and deflated at level 1:
// the `count` elements (4 bytes each) as the library's filters would leave them, made on the
// worker pool. It takes no HDF5 call and no lock; make it before the file, which holds the
// library's lock while pool tasks may be waiting for that lock.
std::string FilteredChunk(const void* data, std::uint64_t count);

// Failures of the library are std::runtime_error with a text naming the step and the object.
class MemoryFile {
public:
    // Creates an empty file named `name` (the name only labels the file inside the library).
    explicit MemoryFile(const std::string& name);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // A group at an absolute path, with the missing groups above it.
    void CreateGroup(const std::string& path);

    // A dataset `name` in the group at `group` with the given shape; `data` holds the elements
    // row-major and is written when the dataset holds any. With `chunk` (the FilteredChunk of
    // `data`, for a dataset that holds values) the dataset is one chunk with the shuffle and
    // deflate filters and `chunk` its stored content; without, it is contiguous.
    void WriteDataset(const std::string& group, const std::string& name, ElementType type,
                      std::span<const std::uint64_t> shape, const void* data, const std::string* chunk = nullptr);

    // A scalar attribute holding a variable-length UTF-8 string, on the object at `path`.
    void WriteStringAttribute(const std::string& path, const std::string& name, const std::string& value);

    // Flushes the file and returns its bytes.
    std::string Image();

private:
    std::unique_lock<std::mutex> lock_;  // first: released after every handle below is closed
    std::string name_;
    std::int64_t access_ = -1;
    std::int64_t file_ = -1;
};

}  // namespace libvek::hdf5
