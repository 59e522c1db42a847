/*
 * Creates output files under names that never replace an existing file, closes them with their
 * times, and renames files not written whole to a .partial name. finishFile chains closeFile and
 * keepAsPartial, and recoverFile and FileSaver reach these through createUnique and
 * createUniqueAt. OpenFolders caches folder descriptors per writer, sized by openFoldersPerWriter.
 */
#include "fs/common/output_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fs/common/file_time.h"
#include "fs/common/safe_name.h"

namespace prendle::fs {

bool dataGoneWithTheFile(const Error& error) {
    // An Io error carrying an errno counts as a real failure, not as the file's lost data.
    return error.kind == ErrorKind::Corrupt || (error.kind == ErrorKind::Io && error.code == 0);
}

Result<std::pair<FileHandle, std::string>> createUniqueAt(int folder, const std::string& prefix,
                                                          const std::string& base) {
    std::string name = prefix + base;
    auto file = FileHandle::createNewAt(folder, name);
    // Only EEXIST moves on to the next number; any other error ends the tries, and after n reaches
    // 9999 the last EEXIST is returned.
    for (unsigned n = 2; !file && file.error().code == EEXIST && n < 10000; ++n) {
        name = prefix + numberedFileName(base, n);
        file = FileHandle::createNewAt(folder, name);
    }
    if (!file) return file.error();
    return std::pair{std::move(file.value()), std::move(name)};
}

Result<std::pair<FileHandle, std::string>> createUnique(const std::string& targetPath) {
    const size_t slash = targetPath.find_last_of('/');
    // The prefix keeps its slash: "a/b/c.txt" gives "a/b/" and "c.txt", so numbering touches only
    // the base.
    const size_t cut = slash == std::string::npos ? 0 : slash + 1;
    return createUniqueAt(AT_FDCWD, targetPath.substr(0, cut), targetPath.substr(cut));
}

Status closeFile(FileHandle& file, uint64_t accessed, uint64_t modified, Status written) {
    // Times are set on the still-open handle, before close; a write failure is returned ahead of
    // any error from setting the times.
    Status timed = written ? restoreTimes(file, accessed, modified) : Status{};
    file.close();
    return written ? timed : written;
}

void keepAsPartial(const std::string& path) {
    for (int n = 1; n < 1000; ++n) {
        const std::string partial =
            path + (n == 1 ? ".partial" : ".partial (" + std::to_string(n) + ")");
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, partial.c_str(), RENAME_NOREPLACE) == 0)
            return;
        const int error = errno;
        if (error == EEXIST) continue;
        // EINVAL or ENOSYS means the flag is not supported; any other error ends the tries, and
        // the file is then removed, as it also is once all 999 names are taken.
        if (error != EINVAL && error != ENOSYS) break;
        // A file system that cannot rename without replacing: look first.
        if (pathExists(partial)) continue;
        if (std::rename(path.c_str(), partial.c_str()) == 0) return;
        break;
    }
    std::remove(path.c_str());
}

Status finishFile(FileHandle& file, const std::string& path, uint64_t accessed, uint64_t modified,
                  Status written) {
    // Read before written is moved into closeFile.
    const bool whole = static_cast<bool>(written);
    Status closed = closeFile(file, accessed, modified, std::move(written));
    if (!whole) keepAsPartial(path);
    return closed;
}

size_t openFoldersPerWriter(unsigned writers) {
    rlimit limit{};
    const uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? limit.rlim_cur
                              : 1024;
    // Example: a soft limit of 1024 and 8 writers give 1024 / 32 = 32; 65536 and 8 writers give
    // 2048, clamped to 256.
    return static_cast<size_t>(std::clamp<uint64_t>(soft / (4 * uint64_t{writers}), 1, 256));
}

OpenFolders::~OpenFolders() {
    for (const auto& [folder, fd] : open_) ::close(fd);
}

int OpenFolders::get(uint32_t folder, std::string_view path) {
    if (auto found = open_.find(folder); found != open_.end()) return found->second;
    const int fd = ::open(std::string(path).c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder != 0 ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    // The oldest by opening is closed, since hits do not reorder; a descriptor from an earlier
    // call is closed once it is evicted.
    if (order_.size() == capacity_) {
        const auto oldest = open_.find(order_.front());
        ::close(oldest->second);
        open_.erase(oldest);
        order_.pop_front();
    }
    open_.emplace(folder, fd);
    order_.push_back(folder);
    return fd;
}

}  // namespace prendle::fs
