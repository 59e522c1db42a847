// The FUSE low-level interface: inode numbers are node indexes plus one (the root is
// FUSE_ROOT_ID), so lookups need no path walk; the tree never changes while mounted, so
// the kernel may keep names, attributes and file pages as long as it likes.
#define FUSE_USE_VERSION 34
#include "mount/fuse_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <vector>

#include "analyst/listing.h"
#include "fs/common/file_time.h"

namespace prendle::mount {

namespace {

// Nothing in the mount ever changes: the kernel may cache it for a day.
constexpr double kCacheSeconds = 86400.0;
// Extended attributes giving the record number and the deleted flag of the entry behind a node.
constexpr char kRecordAttribute[] = "user.prendle.record";
constexpr char kDeletedAttribute[] = "user.prendle.deleted";

// Shared by all FUSE worker threads through the session's user data; the tree is only read, and
// the two sets each have their own mutex.
struct Served {
    const MountTree* tree = nullptr;
    uid_t owner = 0;
    gid_t group = 0;
    std::mutex reportLock;
    std::set<uint64_t> reported;  // files whose damage was told on stderr already
    // Files open now: an unmount by Ctrl-C ends the loop before the kernel releases them.
    std::mutex openLock;
    std::set<std::shared_ptr<fs::OpenEntry>*> open;
};

Served& served(fuse_req_t request) {
    return *static_cast<Served*>(fuse_req_userdata(request));
}

// Inode n is node n - 1, so inode 1 is node 0; inode 0 and numbers past the last node give null.
const MountNode* nodeOf(const Served& state, fuse_ino_t inode) {
    if (inode == 0 || inode - 1 >= state.tree->nodeCount()) return nullptr;
    return &state.tree->node(inode - 1);
}

struct timespec timeOf(uint64_t fileTime) {
    struct timespec out {};
    if (fileTime == 0) return out;
    // Each tick is 100 ns, as the remainder times 100 is nanoseconds: a remainder of 5 ticks gives
    // 500 ns; a zero time stays at zero.
    const uint64_t seconds = fileTime / kFileTimeTicksPerSecond;
    out.tv_sec = static_cast<time_t>(static_cast<int64_t>(seconds) - kSecondsFrom1601To1970);
    out.tv_nsec = static_cast<long>(fileTime % kFileTimeTicksPerSecond * 100);
    return out;
}

struct stat attributesOf(const Served& state, uint64_t index) {
    const MountNode& node = state.tree->node(index);
    struct stat out {};
    out.st_ino = index + 1;
    out.st_uid = state.owner;
    out.st_gid = state.group;
    switch (node.kind) {
        case NodeKind::Folder:
            out.st_mode = S_IFDIR | 0555;
            out.st_nlink = 2;
            break;
        case NodeKind::Link:
            out.st_mode = S_IFLNK | 0777;
            out.st_nlink = 1;
            break;
        case NodeKind::File:
            out.st_mode = S_IFREG | 0444;
            out.st_nlink = 1;
            break;
    }
    // Sizes above INT64_MAX are capped so the signed off_t stays positive.
    out.st_size = static_cast<off_t>(std::min<uint64_t>(node.size, INT64_MAX));
    out.st_blksize = 4096;
    // Blocks are counted in 512-byte units, rounded up: a 1000-byte file has 2, an empty one 0.
    out.st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
    out.st_atim = timeOf(node.accessed);
    out.st_mtim = timeOf(node.modified);
    // Without a change time, the modification time stands in for ctime.
    out.st_ctim = timeOf(node.changed != 0 ? node.changed : node.modified);
    return out;
}

void reportDamage(Served& state, uint64_t index, const std::string& message) {
    std::lock_guard guard(state.reportLock);
    // insert fails for an index already in the set, so each node's damage is printed once however
    // many reads hit it.
    if (!state.reported.insert(index).second) return;
    std::cerr << "prendle-cli: mount: " << state.tree->pathOf(index) << ": " << message
              << " (read gives EIO there)\n";
}

void lookupEntry(fuse_req_t request, fuse_ino_t parent, const char* name) {
    Served& state = served(request);
    if (nodeOf(state, parent) == nullptr) return (void)fuse_reply_err(request, ENOENT);
    // The parent inode is turned back into a node index before the name is looked up among its
    // children.
    auto found = state.tree->lookup(parent - 1, name);
    if (!found) return (void)fuse_reply_err(request, ENOENT);
    fuse_entry_param entry{};
    entry.ino = *found + 1;
    entry.attr = attributesOf(state, *found);
    entry.attr_timeout = kCacheSeconds;
    // The tree never changes while mounted, so both the name and its attributes may be cached for
    // the whole kCacheSeconds.
    entry.entry_timeout = kCacheSeconds;
    fuse_reply_entry(request, &entry);
}

void getAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    Served& state = served(request);
    if (nodeOf(state, inode) == nullptr) return (void)fuse_reply_err(request, ENOENT);
    const struct stat attributes = attributesOf(state, inode - 1);
    fuse_reply_attr(request, &attributes, kCacheSeconds);
}

void readFolder(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    Served& state = served(request);
    const MountNode* node = nodeOf(state, inode);
    if (node == nullptr) return (void)fuse_reply_err(request, ENOENT);
    if (node->kind != NodeKind::Folder) return (void)fuse_reply_err(request, ENOTDIR);
    // The reply is capped at 1 MiB, whatever size the kernel asks for.
    std::vector<char> buffer(std::min<size_t>(size, 1 << 20));
    size_t used = 0;
    // Offsets: 0 ".", 1 "..", then the children; each entry names the offset after it.
    const size_t count = node->children.size() + 2;
    // Each entry carries the offset after it, so a later call resumes there: offset 3 starts at
    // the second child. A negative offset counts as 0.
    for (size_t at = static_cast<size_t>(std::max<off_t>(offset, 0)); at < count; ++at) {
        struct stat attributes {};
        std::string name;
        if (at < 2) {
            name = at == 0 ? "." : "..";
            // Only the inode and the folder type are given for "." and ".."; the other attributes
            // stay zero.
            attributes.st_ino = at == 0 ? inode : node->parent + 1;
            attributes.st_mode = S_IFDIR;
        } else {
            const uint64_t child = node->children[at - 2];
            name = state.tree->node(child).name;
            attributes = attributesOf(state, child);
        }
        const size_t wanted =
            fuse_add_direntry(request, buffer.data() + used, buffer.size() - used, name.c_str(),
                              &attributes, static_cast<off_t>(at + 1));
        // fuse_add_direntry returns the space the entry needs even when it does not fit, so a
        // larger result means the buffer is full and this entry waits for the next call.
        if (wanted > buffer.size() - used) break;
        used += wanted;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void openFile(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    Served& state = served(request);
    const MountNode* node = nodeOf(state, inode);
    if (node == nullptr) return (void)fuse_reply_err(request, ENOENT);
    if (node->kind == NodeKind::Folder) return (void)fuse_reply_err(request, EISDIR);
    // Any open asking for write access fails as a read-only file system.
    if ((info->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(request, EROFS);
    if (node->empty) {
        // fh 0 marks a file with no content: readFile answers with 0 bytes and releaseFile has
        // nothing to free.
        info->fh = 0;  // nothing to read
        return (void)fuse_reply_open(request, info);
    }
    auto opened = state.tree->reader(node->volume).open(node->entry);
    if (!opened) {
        reportDamage(state, inode - 1, opened.error().message);
        return (void)fuse_reply_err(request, EIO);
    }
    // The open entry lives on the heap so its address can travel in the 64-bit fh; the set lets
    // serveMount free entries still open when the loop ends.
    auto* held = new std::shared_ptr<fs::OpenEntry>(std::move(opened.value()));
    {
        std::lock_guard guard(state.openLock);
        state.open.insert(held);
    }
    info->fh = reinterpret_cast<uint64_t>(held);
    // keep_cache lets the kernel keep the file's pages between opens, which the unchanging tree
    // allows.
    info->keep_cache = 1;
    fuse_reply_open(request, info);
}

void readFile(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
              fuse_file_info* info) {
    Served& state = served(request);
    if (info->fh == 0) return (void)fuse_reply_buf(request, nullptr, 0);
    const auto& entry = *reinterpret_cast<std::shared_ptr<fs::OpenEntry>*>(info->fh);
    std::vector<uint8_t> buffer(size);
    size_t done = 0;
    // readAt may return fewer bytes than asked, so it is called again after the bytes it gave
    // until the request is full or it returns 0 at the end.
    while (done < size) {
        auto read = entry->readAt(static_cast<uint64_t>(offset) + done,
                                  std::span<uint8_t>(buffer).subspan(done));
        if (!read) {
            reportDamage(state, inode - 1, read.error().message);
            // An error before any byte is read gives EIO; after some bytes, those are returned
            // first.
            if (done == 0) return (void)fuse_reply_err(request, EIO);
            break;  // the good part now; the next read starts at the damage and gets EIO
        }
        if (read.value() == 0) break;
        done += read.value();
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), done);
}

void releaseFile(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    auto* held = reinterpret_cast<std::shared_ptr<fs::OpenEntry>*>(info->fh);
    if (held != nullptr) {
        Served& state = served(request);
        std::lock_guard guard(state.openLock);
        // The entry leaves the open set under its lock before it is freed, so serveMount cannot
        // free it a second time.
        state.open.erase(held);
        delete held;
    }
    fuse_reply_err(request, 0);
}

void readLink(fuse_req_t request, fuse_ino_t inode) {
    Served& state = served(request);
    const MountNode* node = nodeOf(state, inode);
    if (node == nullptr || node->kind != NodeKind::Link)
        return (void)fuse_reply_err(request, EINVAL);
    // Only the start is read, as a damaged link may claim any size; a target longer than
    // PATH_MAX is cut there.
    std::string target = analyst::readLinkTarget(state.tree->reader(node->volume), node->entry);
    // Cut to PATH_MAX - 1 bytes so the target and its closing NUL fit in PATH_MAX.
    if (target.size() >= PATH_MAX) target.resize(PATH_MAX - 1);
    // An empty target from a link whose size is not zero means the read failed; an empty link of
    // size zero is answered as it is.
    if (target.empty() && node->size != 0) {
        reportDamage(state, inode - 1, "the link's target cannot be read");
        return (void)fuse_reply_err(request, EIO);
    }
    fuse_reply_readlink(request, target.c_str());
}

void replyAttribute(fuse_req_t request, const std::string& value, size_t size) {
    // A size of 0 asks only for the value's length; a buffer too small for it gets ERANGE.
    if (size == 0) return (void)fuse_reply_xattr(request, value.size());
    if (size < value.size()) return (void)fuse_reply_err(request, ERANGE);
    fuse_reply_buf(request, value.data(), value.size());
}

void getExtendedAttribute(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
    Served& state = served(request);
    const MountNode* node = nodeOf(state, inode);
    if (node == nullptr) return (void)fuse_reply_err(request, ENOENT);
    // Nodes with no record behind them carry neither attribute.
    if (node->entry == fs::kNoEntry) return (void)fuse_reply_err(request, ENODATA);
    if (std::strcmp(name, kRecordAttribute) == 0)
        return replyAttribute(request, std::to_string(node->entry), size);
    if (std::strcmp(name, kDeletedAttribute) == 0)
        return replyAttribute(request, node->deleted ? "1" : "0", size);
    fuse_reply_err(request, ENODATA);
}

void listExtendedAttributes(fuse_req_t request, fuse_ino_t inode, size_t size) {
    Served& state = served(request);
    const MountNode* node = nodeOf(state, inode);
    if (node == nullptr) return (void)fuse_reply_err(request, ENOENT);
    std::string names;
    if (node->entry != fs::kNoEntry) {
        // sizeof includes each name's closing NUL, giving the NUL-separated list that listxattr
        // returns.
        names.append(kRecordAttribute, sizeof kRecordAttribute);
        names.append(kDeletedAttribute, sizeof kDeletedAttribute);
    }
    replyAttribute(request, names, size);
}

void fileSystemStatus(fuse_req_t request, fuse_ino_t) {
    struct statvfs out {};
    out.f_bsize = 4096;
    out.f_frsize = 4096;
    // Only the block size, node count and name length are filled; the free-space counts stay zero.
    out.f_files = served(request).tree->nodeCount();
    out.f_namemax = 255;
    fuse_reply_statfs(request, &out);
}

}  // namespace

Status serveMount(const MountTree& tree, const std::string& mountPoint,
                  const MountOptions& options) {
    fuse_lowlevel_ops operations{};
    operations.lookup = lookupEntry;
    operations.getattr = getAttributes;
    operations.readdir = readFolder;
    operations.open = openFile;
    operations.read = readFile;
    operations.release = releaseFile;
    operations.readlink = readLink;
    operations.getxattr = getExtendedAttribute;
    operations.listxattr = listExtendedAttributes;
    operations.statfs = fileSystemStatus;

    // state lives on this stack frame for as long as the session loop runs, and every handler
    // reaches it through fuse_req_userdata.
    Served state;
    state.tree = &tree;
    state.owner = getuid();
    state.group = getgid();
    std::vector<std::string> arguments = {"prendle-cli", "-o", "ro,fsname=prendle,subtype=prendle"};
    // allow_other joins the same -o list, after ro.
    if (options.allowOther) arguments.back() += ",allow_other";
    if (options.debug) arguments.push_back("-d");
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &state);
    if (session == nullptr) return ioError("FUSE would not start a session");
    Status result;
    // Signal handlers are set before mounting so Ctrl-C ends the session loop and the mount is
    // undone below.
    if (fuse_set_signal_handlers(session) != 0) {
        result = ioError("FUSE could not take over Ctrl-C");
    } else {
        if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
            result = ioError("cannot mount on " + mountPoint +
                             " (is /dev/fuse there, fusermount3 installed, the folder empty?)");
        } else {
            std::cerr << "prendle-cli: mounted read-only on " << mountPoint
                      << "; Ctrl-C or `fusermount3 -u " << mountPoint << "` unmounts\n";
            int loop = 0;
            if (options.singleThread) {
                loop = fuse_session_loop(session);
            } else {
                fuse_loop_config config{};
                // clone_fd 0 keeps all worker threads on the one session file descriptor; at most
                // 10 idle workers are kept.
                config.clone_fd = 0;
                config.max_idle_threads = 10;
                loop = fuse_session_loop_mt(session, &config);
            }
            // Unmounting happens after the loop ends, whether it ended by signal, by an external
            // unmount or by error.
            fuse_session_unmount(session);
            // -EINTR, as from Ctrl-C, counts as a normal end and keeps the status successful.
            if (loop < 0 && loop != -EINTR)
                result = ioError("the mount ended with an error", -loop);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    fuse_opt_free_args(&args);
    // Entries whose release never came before the loop ended are freed here, after the session
    // that could still call releaseFile is destroyed.
    for (auto* held : state.open) delete held;
    return result;
}

}  // namespace prendle::mount
