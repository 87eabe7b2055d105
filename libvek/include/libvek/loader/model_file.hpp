// Reading and writing model files as whole texts. Reading never blocks on a path that is not a
// regular file (a FIFO, a device); writing replaces a regular file only once the new content is
// complete, so a write that fails part-way leaves the old file as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace libvek::loader {

inline constexpr const char* FailedToOpenFileMessage = "Failed to open file ";
inline constexpr const char* NotRegularFileMessage = "Not a regular file ";

// A refusal of a file or of its text. Its message may quote bytes of the file (a NUL byte, bytes
// that are not UTF-8), so it keeps the whole message as a string beside what().
class FileFormatError : public std::runtime_error {
public:
    explicit FileFormatError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// The file's bytes, unchanged. FileFormatError "Failed to open file {path}" when it cannot be
// opened, "Not a regular file {path}" when it is a directory or any other kind of file.
std::string ReadModelFile(const std::filesystem::path& path);

// Calls `write` with a stream whose content becomes the file at `path`. A regular file (or a
// missing one) is written as a temporary beside it that is renamed over it when complete; other
// kinds of files (a FIFO, a device) are opened and written in place. FileFormatError "Failed to
// open file {path}" when the file cannot be opened, "Failed to write file {path}" when writing
// fails; an exception of `write` leaves an existing regular file unchanged and removes the
// temporary.
void WriteModelFile(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

}  // namespace libvek::loader
