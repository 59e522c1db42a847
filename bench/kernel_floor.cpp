// What the kernel alone takes to make a tree of files: per file only the create, the
// writes, the times and the close, from a buffer, on one writer per core, each writer in
// folders of its own. No image is read. A save of the same tree cannot be faster, so
// this time over the peer's shows the least ratio the disk allows.
// Usage: prendle_bench_floor OUT FOLDERS FILES_PER_FOLDER BYTES_PER_FILE
//        prendle_bench_floor OUT --manifest FILE
//   The manifest (bench/million_tree.py) replays a tree: "D PATH" a folder (parents
//   first), "F SIZE PATH" a file; other lines are skipped. Paths are relative to OUT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct File {
    std::string name;  // within its folder
    uint64_t size = 0;
};

struct Folder {
    std::string path;  // relative to OUT; empty for OUT itself
    std::vector<File> files;
};

// A uniform tree: FOLDERS folders of FILES files of BYTES bytes each.
std::vector<Folder> uniformTree(int folders, int perFolder, uint64_t bytes) {
    std::vector<Folder> tree(1);
    for (int f = 0; f < folders; ++f) {
        Folder folder{"folder" + std::to_string(f), {}};
        for (int i = 0; i < perFolder; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file%06d.txt", i);
            folder.files.push_back({name, bytes});
        }
        tree.push_back(std::move(folder));
    }
    return tree;
}

// The tree a manifest names; false (said on stderr) when it does not read.
bool manifestTree(const char* path, std::vector<Folder>& tree) {
    std::ifstream in(path);
    if (!in) {
        std::perror(path);
        return false;
    }
    tree.assign(1, Folder{});
    std::unordered_map<std::string, size_t> index{{"", 0}};
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[0] == 'D' && line[1] == ' ') {
            index.emplace(line.substr(2), tree.size());
            tree.push_back({line.substr(2), {}});
        } else if (line.size() > 2 && line[0] == 'F' && line[1] == ' ') {
            const size_t space = line.find(' ', 2);
            if (space == std::string::npos) continue;
            const uint64_t size = std::strtoull(line.c_str() + 2, nullptr, 10);
            const std::string file = line.substr(space + 1);
            const size_t slash = file.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash);
            const auto found = index.find(folder);
            if (found == index.end()) {
                std::fprintf(stderr, "%s: no folder line before %s\n", path, file.c_str());
                return false;
            }
            tree[found->second].files.push_back(
                {slash == std::string::npos ? file : file.substr(slash + 1), size});
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Folder> tree;
    if (argc == 4 && std::string(argv[2]) == "--manifest") {
        if (!manifestTree(argv[3], tree)) return 1;
    } else if (argc == 5) {
        tree = uniformTree(std::atoi(argv[2]), std::atoi(argv[3]),
                           std::strtoull(argv[4], nullptr, 10));
    } else {
        std::fprintf(stderr,
                     "usage: %s OUT FOLDERS FILES_PER_FOLDER BYTES_PER_FILE\n"
                     "       %s OUT --manifest FILE\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    for (size_t f = 1; f < tree.size(); ++f)
        if (::mkdir((out + "/" + tree[f].path).c_str(), 0777) != 0) {
            std::perror(("mkdir " + tree[f].path).c_str());
            return 1;
        }
    uint64_t largest = 0;
    for (const Folder& folder : tree)
        for (const File& file : folder.files) largest = std::max(largest, file.size);
    const std::vector<char> bytes(std::min<uint64_t>(largest, 1 << 20), 'x');
    const unsigned writers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<int> failures(writers, 0);
    auto write = [&](unsigned writer) {
        for (size_t f = writer; f < tree.size(); f += writers) {
            const int folder = ::open((out + "/" + tree[f].path).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) {
                ++failures[writer];
                continue;
            }
            for (const File& file : tree[f].files) {
                const int fd =
                    ::openat(folder, file.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                bool good = fd >= 0;
                for (uint64_t at = 0; good && at < file.size; at += bytes.size()) {
                    const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes.size(), file.size - at));
                    good = ::pwrite(fd, bytes.data(), piece, static_cast<off_t>(at)) ==
                           static_cast<ssize_t>(piece);
                }
                const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
                if (!good || ::futimens(fd, times) != 0) ++failures[writer];
                if (fd >= 0) ::close(fd);
            }
            ::close(folder);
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
