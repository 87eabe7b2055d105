// HDF5 files in memory: the core driver without a backing store, datasets with their storage
// filters, string attributes and the image of the finished file.
//
// The library is opened by the dynamic loader when the first file is made, not linked: it brings
// libcurl with its TLS, Kerberos and LDAP libraries, whose loading and relocation would cost every
// process that loads the module or the C++ tests about 17 ms of start-up, while only the SQBM+
// client's HDF5 requests call it.
#include "libvek/client/toshiba/hdf5_file.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <hdf5.h>

// The header's constants call H5check() and H5open(), so that the library is checked against the
// header and initialised before any is read; OpenLibrary() below does both once, when it opens the library.
#undef H5CHECK
#define H5CHECK
#undef H5OPEN
#define H5OPEN

#include "libvek/client/gzip.hpp"
#include "libvek/runtime/parallel_for.hpp"

namespace libvek::hdf5 {

static_assert(std::is_same_v<hid_t, std::int64_t>, "HDF5 identifiers are 64-bit");

namespace {

// The library's functions that the files call, by their names without the prefix H5.
#define LIBVEK_HDF5_FUNCTIONS(X)                                                                                 \
    X(check_version) X(open) X(Eset_auto2) X(Pcreate) X(Pclose) X(Pset_fapl_core) X(Pset_chunk) X(Pset_shuffle) \
        X(Pset_deflate) X(Pset_create_intermediate_group) X(Fcreate) X(Fclose) X(Fflush) X(Fget_file_image)     \
            X(Gcreate2) X(Gclose) X(Screate) X(Screate_simple) X(Sclose) X(Dcreate2) X(Dwrite) X(Dwrite_chunk)  \
                X(Dclose) X(Tcopy) X(Tset_size) X(Tset_cset) X(Tclose) X(Oopen) X(Oclose) X(Acreate2) X(Awrite) \
                    X(Aclose)

// The identifiers of the property list classes and of the types that the files use (the header's
// H5P_FILE_ACCESS ... H5T_C_S1), which the library sets when it initialises.
#define LIBVEK_HDF5_IDENTIFIERS(X)                                                                         \
    X(file_access, H5P_CLS_FILE_ACCESS_ID_g) X(link_create, H5P_CLS_LINK_CREATE_ID_g)                      \
        X(dataset_create, H5P_CLS_DATASET_CREATE_ID_g) X(native_float, H5T_NATIVE_FLOAT_g)                 \
            X(native_uint32, H5T_NATIVE_UINT32_g) X(c_string, H5T_C_S1_g)

struct Library {
#define LIBVEK_HDF5_FUNCTION(name) decltype(&::H5##name) name = nullptr;
#define LIBVEK_HDF5_IDENTIFIER(member, symbol) const hid_t* member = nullptr;
    LIBVEK_HDF5_FUNCTIONS(LIBVEK_HDF5_FUNCTION)
    LIBVEK_HDF5_IDENTIFIERS(LIBVEK_HDF5_IDENTIFIER)
#undef LIBVEK_HDF5_FUNCTION
#undef LIBVEK_HDF5_IDENTIFIER
};

// The library the build found (ORVANE_HDF5_LIBRARY, its soname), opened privately and kept open.
Library OpenLibrary() {
    void* handle = dlopen(ORVANE_HDF5_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(fmt::format("Failed to load the HDF5 library: {}", dlerror()));
    Library library;
    const auto resolve = [handle](auto& member, const char* name) {
        member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(dlsym(handle, name));
        if (member == nullptr) throw std::runtime_error(fmt::format("The HDF5 library {} has no {}", ORVANE_HDF5_LIBRARY, name));
    };
#define LIBVEK_HDF5_FUNCTION(name) resolve(library.name, "H5" #name);
#define LIBVEK_HDF5_IDENTIFIER(member, symbol) resolve(library.member, #symbol);
    LIBVEK_HDF5_FUNCTIONS(LIBVEK_HDF5_FUNCTION)
    LIBVEK_HDF5_IDENTIFIERS(LIBVEK_HDF5_IDENTIFIER)
#undef LIBVEK_HDF5_FUNCTION
#undef LIBVEK_HDF5_IDENTIFIER
    if (library.check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) < 0 || library.open() < 0) {
        throw std::runtime_error(fmt::format("Failed to initialise the HDF5 library {}", ORVANE_HDF5_LIBRARY));
    }
    return library;
}

// Opened for the first file; when that fails, the file's maker gets the error and the next file
// tries again.
const Library& H5() {
    static const Library library = OpenLibrary();
    return library;
}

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

hid_t NativeType(ElementType type) { return type == ElementType::Float32 ? *H5().native_float : *H5().native_uint32; }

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
    const Library& h5 = H5();
    // The library's own error printing would write to stderr; failures are thrown instead.
    h5.Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const std::string failure = "Failed to create file " + name_;
    access_ = h5.Pcreate(*h5.file_access);
    if (access_ < 0) throw std::runtime_error(failure);
    if (h5.Pset_fapl_core(access_, kCoreIncrement, 0) < 0) {
        h5.Pclose(access_);
        throw std::runtime_error(failure);
    }
    file_ = h5.Fcreate(name_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access_);
    if (file_ < 0) {
        h5.Pclose(access_);
        throw std::runtime_error(failure);
    }
}

MemoryFile::~MemoryFile() {
    const Library& h5 = H5();
    if (file_ >= 0) h5.Fclose(file_);
    if (access_ >= 0) h5.Pclose(access_);
}

void MemoryFile::CreateGroup(const std::string& path) {
    const Library& h5 = H5();
    const std::string failure = "Unable to create group " + path;
    Handle link = Checked(h5.Pcreate(*h5.link_create), h5.Pclose, failure);
    Check(h5.Pset_create_intermediate_group(link.get(), 1), failure);
    Checked(h5.Gcreate2(file_, path.c_str(), link.get(), H5P_DEFAULT, H5P_DEFAULT), h5.Gclose, failure);
}

void MemoryFile::WriteDataset(const std::string& group, const std::string& name, ElementType type,
                              std::span<const std::uint64_t> shape, const void* data, const std::string* chunk) {
    const Library& h5 = H5();
    const std::string path = Join(group, name);
    const std::string failure = "Unable to create dataset " + path;
    std::vector<hsize_t> dims(shape.begin(), shape.end());
    std::uint64_t count = 1;
    for (const hsize_t d : dims) count *= d;

    Handle space = Checked(h5.Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), h5.Sclose, failure);
    Handle creation = Checked(h5.Pcreate(*h5.dataset_create), h5.Pclose, failure);
    if (chunk != nullptr) {
        Check(h5.Pset_chunk(creation.get(), static_cast<int>(dims.size()), dims.data()), failure);
        Check(h5.Pset_shuffle(creation.get()), failure);
        Check(h5.Pset_deflate(creation.get(), kDeflateLevel), failure);
    }
    Handle dataset = Checked(h5.Dcreate2(file_, path.c_str(), NativeType(type), space.get(), H5P_DEFAULT, creation.get(), H5P_DEFAULT),
                             h5.Dclose, failure);
    if (count == 0) return;
    const std::string write_failure = "Unable to write dataset " + path;
    if (chunk == nullptr) {
        Check(h5.Dwrite(dataset.get(), NativeType(type), H5S_ALL, H5S_ALL, H5P_DEFAULT, data), write_failure);
        return;
    }
    // The chunk went through the filters already: it is stored as it is.
    const std::vector<hsize_t> origin(dims.size(), 0);
    Check(h5.Dwrite_chunk(dataset.get(), H5P_DEFAULT, 0, origin.data(), chunk->size(), chunk->data()), write_failure);
}

void MemoryFile::WriteStringAttribute(const std::string& path, const std::string& name, const std::string& value) {
    const Library& h5 = H5();
    const std::string failure = fmt::format("Unable to create attribute {} of {}", name, path);
    Handle type = Checked(h5.Tcopy(*h5.c_string), h5.Tclose, failure);
    Check(h5.Tset_size(type.get(), H5T_VARIABLE), failure);
    Check(h5.Tset_cset(type.get(), H5T_CSET_UTF8), failure);
    Handle space = Checked(h5.Screate(H5S_SCALAR), h5.Sclose, failure);
    Handle object = Checked(h5.Oopen(file_, path.c_str(), H5P_DEFAULT), h5.Oclose, failure);
    Handle attribute = Checked(h5.Acreate2(object.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                               h5.Aclose, failure);
    const char* text = value.c_str();
    Check(h5.Awrite(attribute.get(), type.get(), &text), failure);
}

std::string MemoryFile::Image() {
    const Library& h5 = H5();
    Check(h5.Fflush(file_, H5F_SCOPE_GLOBAL), "Failed to flush file");
    const std::string failure = "Unable to read the image of file " + name_;
    const ssize_t size = h5.Fget_file_image(file_, nullptr, 0);
    if (size < 0) throw std::runtime_error(failure);
    std::string image(static_cast<std::size_t>(size), '\0');
    if (h5.Fget_file_image(file_, image.data(), image.size()) != size) throw std::runtime_error(failure);
    return image;
}

}  // namespace libvek::hdf5
