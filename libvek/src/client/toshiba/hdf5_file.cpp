// HDF5 files in memory: the core driver without a backing store, datasets with their storage
// filters, string attributes and the image of the finished file.
#include "libvek/client/toshiba/hdf5_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <hdf5.h>

#include "libvek/client/gzip.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::hdf5 {

static_assert(std::is_same_v<hid_t, std::int64_t>, "HDF5 identifiers are 64-bit");

namespace {

// The core driver grows its memory by this many bytes at a time.
constexpr std::size_t kCoreIncrement = std::size_t{1} << 20;

// One identifier, closed by its own close function when the handle goes.
class Handle {
public:
    using Close = herr_t (*)(hid_t);
    Handle(hid_t id, Close close) noexcept : id_(id), close_(close) {}
    ~Handle() {
        if (id_ >= 0) close_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t get() const noexcept { return id_; }

private:
    hid_t id_;
    Close close_;
};

Handle Checked(hid_t id, Handle::Close close, const std::string& failure) {
    if (id < 0) throw std::runtime_error(failure);
    return Handle(id, close);
}

void Check(herr_t status, const std::string& failure) {
    if (status < 0) throw std::runtime_error(failure);
}

// Both element types take four bytes.
constexpr std::size_t kElementSize = 4;
constexpr int kDeflateLevel = 1;

// The shuffle filter's layout: byte 0 of every element, then byte 1 of every element, ...
std::string Shuffled(const void* data, std::uint64_t count, std::size_t element_size) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out(count * element_size, '\0');
    ParallelFor(std::uint64_t{0}, count, StandardChunkCount(count), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::size_t b = 0; b < element_size; ++b) {
            char* plane = out.data() + b * count;
            for (std::uint64_t i = begin; i < end; ++i) plane[i] = static_cast<char>(in[i * element_size + b]);
        }
    });
    return out;
}

hid_t NativeType(ElementType type) { return type == ElementType::Float32 ? H5T_NATIVE_FLOAT : H5T_NATIVE_UINT32; }

std::string Join(const std::string& group, const std::string& name) {
    return group.ends_with('/') ? group + name : group + "/" + name;
}

}  // namespace

std::string FilteredChunk(const void* data, std::uint64_t count) {
    return ZlibCompress(Shuffled(data, count, kElementSize), kDeflateLevel);
}

std::mutex& LibraryMutex() {
    static std::mutex mutex;
    return mutex;
}

MemoryFile::MemoryFile(const std::string& name) : lock_(LibraryMutex()), name_(name) {
    // The library's own error printing would write to stderr; failures are thrown instead.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string failure = "Failed to create file " + name_;
    access_ = H5Pcreate(H5P_FILE_ACCESS);
    if (access_ < 0) throw std::runtime_error(failure);
    if (H5Pset_fapl_core(access_, kCoreIncrement, 0) < 0) {
        H5Pclose(access_);
        throw std::runtime_error(failure);
    }
    file_ = H5Fcreate(name_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access_);
    if (file_ < 0) {
        H5Pclose(access_);
        throw std::runtime_error(failure);
    }
}

MemoryFile::~MemoryFile() {
    if (file_ >= 0) H5Fclose(file_);
    if (access_ >= 0) H5Pclose(access_);
}

void MemoryFile::CreateGroup(const std::string& path) {
    const std::string failure = "Unable to create group " + path;
    Handle link = Checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, failure);
    Check(H5Pset_create_intermediate_group(link.get(), 1), failure);
    Checked(H5Gcreate2(file_, path.c_str(), link.get(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose, failure);
}

void MemoryFile::WriteDataset(const std::string& group, const std::string& name, ElementType type,
                              std::span<const std::uint64_t> shape, const void* data, const std::string* chunk) {
    const std::string path = Join(group, name);
    const std::string failure = "Unable to create dataset " + path;
    std::vector<hsize_t> dims(shape.begin(), shape.end());
    std::uint64_t count = 1;
    for (const hsize_t d : dims) count *= d;

    Handle space = Checked(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose, failure);
    Handle creation = Checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, failure);
    if (chunk != nullptr) {
        Check(H5Pset_chunk(creation.get(), static_cast<int>(dims.size()), dims.data()), failure);
        Check(H5Pset_shuffle(creation.get()), failure);
        Check(H5Pset_deflate(creation.get(), kDeflateLevel), failure);
    }
    Handle dataset = Checked(H5Dcreate2(file_, path.c_str(), NativeType(type), space.get(), H5P_DEFAULT, creation.get(), H5P_DEFAULT),
                             H5Dclose, failure);
    if (count == 0) return;
    const std::string write_failure = "Unable to write dataset " + path;
    if (chunk == nullptr) {
        Check(H5Dwrite(dataset.get(), NativeType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, data), write_failure);
        return;
    }
    // The chunk went through the filters already: it is stored as it is.
    const std::vector<hsize_t> origin(dims.size(), 0);
    Check(H5Dwrite_chunk(dataset.get(), H5P_DEFAULT, 0, origin.data(), chunk->size(), chunk->data()), write_failure);
}

void MemoryFile::WriteStringAttribute(const std::string& path, const std::string& name, const std::string& value) {
    const std::string failure = fmt::format("Unable to create attribute {} of {}", name, path);
    Handle type = Checked(H5Tcopy(H5T_C_S1), H5Tclose, failure);
    Check(H5Tset_size(type.get(), H5T_VARIABLE), failure);
    Check(H5Tset_cset(type.get(), H5T_CSET_UTF8), failure);
    Handle space = Checked(H5Screate(H5S_SCALAR), H5Sclose, failure);
    Handle object = Checked(H5Oopen(file_, path.c_str(), H5P_DEFAULT), H5Oclose, failure);
    Handle attribute = Checked(H5Acreate2(object.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                               H5Aclose, failure);
    const char* text = value.c_str();
    Check(H5Awrite(attribute.get(), type.get(), &text), failure);
}

std::string MemoryFile::Image() {
    Check(H5Fflush(file_, H5F_SCOPE_GLOBAL), "Failed to flush file");
    const std::string failure = "Unable to read the image of file " + name_;
    const ssize_t size = H5Fget_file_image(file_, nullptr, 0);
    if (size < 0) throw std::runtime_error(failure);
    std::string image(static_cast<std::size_t>(size), '\0');
    if (H5Fget_file_image(file_, image.data(), image.size()) != size) throw std::runtime_error(failure);
    return image;
}

}  // namespace libvek::hdf5
