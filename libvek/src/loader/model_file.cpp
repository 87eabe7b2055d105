// Whole-file reading and replacing writes of model files, over POSIX descriptors.
#include "libvek/loader/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <ext/stdio_filebuf.h>
#include <fmt/format.h>

namespace libvek::loader {
namespace {

namespace fs = std::filesystem;

inline constexpr const char* FailedToReadFileMessage = "Failed to read file ";
inline constexpr const char* FailedToWriteFileMessage = "Failed to write file ";
// Model files run to tens of megabytes: written in blocks this large, they take few system calls.
constexpr std::size_t WriteBufferBytes = std::size_t{1} << 20;

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void Fail(const char* message, const fs::path& path) { throw FileFormatError(message + path.string()); }

// Writes through `write` into the open stream and fails when the stream reports an error.
void WriteStream(std::ostream& out, const std::function<void(std::ostream&)>& write, const fs::path& path) {
    write(out);
    out.flush();
    if (!out) Fail(FailedToWriteFileMessage, path);
}

void WriteInPlace(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) Fail(FailedToOpenFileMessage, path);
    WriteStream(out, write, path);
}

// A new file beside `target` with an unused name, created with the default permissions (the
// process's umask applies); nothing when the directory takes no new file.
std::optional<std::pair<fs::path, int>> CreateTemporary(const fs::path& target) {
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path candidate =
            directory / fmt::format(".{}.{:016x}.tmp", target.filename().string(), static_cast<unsigned long long>(random()));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(std::move(candidate), fd);
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string ReadModelFile(const fs::path& path) {
    // Non-blocking, so that opening a FIFO without a writer returns at once; the status test
    // then refuses it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) Fail(FailedToOpenFileMessage, path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) Fail(NotRegularFileMessage, path);

    std::string text;
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    for (;;) {
        // The file may grow while it is read: read on past the size first seen, until the end.
        if (filled == text.size()) text.resize(text.size() + 65536);
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(FailedToReadFileMessage, path);
        }
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    return text;
}

void WriteModelFile(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    std::error_code error;
    const fs::file_status link = fs::symlink_status(path, error);
    const fs::file_status status = fs::status(path, error);
    const bool exists = fs::exists(status);
    // Only a regular file (or a new one) is replaced by renaming; a FIFO, a device or a directory
    // is opened as it is, and a dangling link is written through.
    if ((exists && !fs::is_regular_file(status)) || (!exists && fs::is_symlink(link))) {
        WriteInPlace(path, write);
        return;
    }
    fs::path target = path;
    if (fs::is_symlink(link)) {
        target = fs::canonical(path, error);
        if (error) Fail(FailedToOpenFileMessage, path);
    }
    struct stat existing {};
    if (exists) {
        // A file that could not be opened for writing is not replaced either.
        if (::access(target.c_str(), W_OK) != 0 || ::stat(target.c_str(), &existing) != 0)
            Fail(FailedToOpenFileMessage, path);
    }

    auto temporary = CreateTemporary(target);
    if (!temporary) {
        // A directory that takes no new file may still hold a writable file.
        if (exists) {
            WriteInPlace(path, write);
            return;
        }
        Fail(FailedToOpenFileMessage, path);
    }
    auto& [temporary_path, raw_fd] = *temporary;
    Descriptor fd(raw_fd);
    try {
        if (exists) ::fchmod(fd.get(), existing.st_mode & 07777);
        __gnu_cxx::stdio_filebuf<char> buffer(fd.release(), std::ios::out, WriteBufferBytes);
        std::ostream out(&buffer);
        WriteStream(out, write, path);
        if (buffer.close() == nullptr) Fail(FailedToWriteFileMessage, path);
        if (::rename(temporary_path.c_str(), target.c_str()) != 0) Fail(FailedToWriteFileMessage, path);
    } catch (...) {
        ::unlink(temporary_path.c_str());
        throw;
    }
}

}  // namespace libvek::loader
