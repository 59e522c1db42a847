// What the kernel alone takes to make a tree of small files: per file only the create, one
// write, the times and the close, from a buffer, on one writer per core, each writer in
// folders of its own. No image is read. A save of the same tree cannot be faster, so
// this time over the peer's shows the least ratio the disk allows.
// Usage: prendle_bench_floor OUT FOLDERS FILES_PER_FOLDER BYTES_PER_FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUT FOLDERS FILES_PER_FOLDER BYTES_PER_FILE\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    const int folders = std::atoi(argv[2]);
    const int perFolder = std::atoi(argv[3]);
    const std::vector<char> bytes(static_cast<size_t>(std::atoi(argv[4])), 'x');
    for (int f = 0; f < folders; ++f)
        if (::mkdir((out + "/folder" + std::to_string(f)).c_str(), 0777) != 0) {
            std::perror("mkdir");
            return 1;
        }
    const unsigned writers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<int> failures(writers, 0);
    auto write = [&](unsigned writer) {
        for (int f = static_cast<int>(writer); f < folders; f += static_cast<int>(writers)) {
            const int folder = ::open((out + "/folder" + std::to_string(f)).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int i = 0; i < perFolder && folder >= 0; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "file%06d.txt", i);
                const int fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
                if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) < 0 ||
                    ::futimens(fd, times) != 0)
                    ++failures[writer];
                if (fd >= 0) ::close(fd);
            }
            if (folder < 0) ++failures[writer];
            if (folder >= 0) ::close(folder);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned w = 1; w < writers; ++w) helpers.emplace_back(write, w);
    write(0);
    for (std::thread& helper : helpers) helper.join();
    for (int failed : failures)
        if (failed != 0) {
            std::fprintf(stderr, "%d files could not be made\n", failed);
            return 1;
        }
    return 0;
}
