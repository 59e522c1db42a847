/*
 * Wraps a POSIX file descriptor as a move-only owner that closes it on destruction or close(). The
 * factories each pick their open flags and turn a failed system call into an Io error carrying
 * errno and a strerror message. Reads and writes use pread and pwrite at explicit offsets and loop
 * until the span is done, retrying on EINTR, so a read comes back short only at end of file or at
 * the offset limit. The path is kept for messages only.
 */
#include "common/file_handle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace prendle {

namespace {
// Builds "action path: reason", e.g. "cannot open /x: No such file or directory".
std::string describe(const std::string& action, const std::string& path, int error) {
    return action + " " + path + ": " + std::strerror(error);
}
}  // namespace

FileHandle::~FileHandle() {
    close();
}

// Exchanging in -1 leaves the source closed, so its destructor will not close the descriptor now
// owned here.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The self check keeps a self-move from closing the descriptor it would then take back.
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Resetting to -1 makes a second close(), or the destructor after it, do nothing.
void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<FileHandle> FileHandle::openRead(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing into any program this process executes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ioError(describe("cannot open", path, errno), errno);
    struct stat info {};
    // Opening a folder read-only succeeds, so it is caught here and given a plain message; a
    // failed fstat is let through as an open file.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return ioError("cannot open " + path + ": it is a folder");
    }
    return FileHandle(fd, path);
}

Result<FileHandle> FileHandle::createWrite(const std::string& path) {
    // O_TRUNC empties an existing file; the mode 0644 applies only when the file is created, less
    // the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ioError(describe("cannot create", path, errno), errno);
    return FileHandle(fd, path);
}

Result<FileHandle> FileHandle::createInMemory(const std::string& name) {
    // memfd_create is Linux-specific; the name is only a label, and several memory files may share
    // it.
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) return ioError(describe("cannot create the memory file", name, errno), errno);
    return FileHandle(fd, name);
}

Result<FileHandle> FileHandle::openAppend(const std::string& path) {
    // Unlike createWrite there is no O_TRUNC, so existing bytes stay; without O_APPEND, each write
    // lands at the offset writeAt is given.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return ioError(describe("cannot open", path, errno), errno);
    return FileHandle(fd, path);
}

bool pathExists(const std::string& path) {
    struct stat info {};
    // lstat does not follow a link, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

Result<FileHandle> FileHandle::createNew(const std::string& path) {
    return createNewAt(AT_FDCWD, path);
}

Result<FileHandle> FileHandle::createNewAt(int folder, const std::string& name) {
    // O_CREAT with O_EXCL checks and creates in one step, failing with EEXIST, so no file can
    // appear between a check and the create; the handle keeps only the bare name for messages.
    int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return ioError(describe("cannot create", name, errno), errno);
    return FileHandle(fd, name);
}

Status FileHandle::setTimes(const struct timespec (&times)[2]) const {
    if (::futimens(fd_, times) != 0)
        return ioError(describe("cannot set the times of", path_, errno), errno);
    return {};
}

Result<uint64_t> FileHandle::size() const {
    struct stat info {};
    // fstat gives a block device a size of 0, so its length comes from seeking to the end; the
    // positional reads and writes ignore the file pointer this moves.
    if (::fstat(fd_, &info) != 0) return ioError(describe("cannot query", path_, errno));
    if (S_ISBLK(info.st_mode)) {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0) return ioError(describe("cannot size", path_, errno));
        return static_cast<uint64_t>(end);
    }
    return static_cast<uint64_t>(info.st_size);
}

Result<size_t> FileHandle::readAt(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        // An offset past INT64_MAX does not fit in off_t, so reading stops there and returns the
        // count so far.
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
        ssize_t got =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            // A read interrupted by a signal is retried; errno is copied first because to_string
            // and describe may change it.
            if (errno == EINTR) continue;
            int code = errno;
            return ioError(
                describe("read failed at offset " + std::to_string(offset + done) + " of", path_,
                         code),
                code);
        }
        // Zero means end of file, so the result can be short: 100 bytes left after offset and a
        // 4096-byte span give 100.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

Status FileHandle::writeAt(uint64_t offset, std::span<const uint8_t> data) const {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            return ioError(
                describe("write failed at offset " + std::to_string(offset + done) + " of", path_,
                         code),
                code);
        }
        // pwrite may write fewer bytes than asked; the next pass resumes right after them.
        done += static_cast<size_t>(put);
    }
    return {};
}

Status FileHandle::truncate(uint64_t length) const {
    // Cuts the file to exactly length bytes, or extends it, the added bytes reading as zeros.
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return ioError(describe("cannot set the length of", path_, errno), errno);
    return {};
}

}  // namespace prendle
