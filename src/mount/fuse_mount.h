// Serves a MountTree read-only through FUSE 3 until it is unmounted (fusermount3 -u) or
// the process is interrupted (Ctrl-C, SIGTERM), then leaves the mount point clean.
#pragma once

#include <string>

#include "common/error.h"
#include "mount/mount_tree.h"

namespace prendle::mount {

struct MountOptions {
    bool allowOther = false;    // other users may look inside (needs user_allow_other)
    bool singleThread = false;  // one request at a time
    bool debug = false;         // FUSE's own trace on stderr
};

// Blocks while the mount serves. Unreadable parts of files answer EIO, each told once
// on stderr with the file's path.
Status serveMount(const MountTree& tree, const std::string& mountPoint,
                  const MountOptions& options);

}  // namespace prendle::mount
