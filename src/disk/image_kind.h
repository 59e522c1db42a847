// Which reader an image file needs, told by its contents.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/error.h"
#include "disk/read_write_interface.h"

namespace prendle {

enum class ImageKind { Vdi, Vhd, Vmdk, Flat, Qcow2, Vhdx, Ewf, Split, Parallels, Udif };

// Where a container's signature stands: bytes at an offset from the start or the end.
struct ContainerSignature {
    std::string_view bytes;
    uint64_t offset = 0;
    bool fromEnd = false;
};

// One line of the container table: how a kind is told by its contents, and its reader.
struct ContainerType {
    ImageKind kind;
    const char* name;
    std::vector<ContainerSignature> signatures;  // any one of them
    // A test of the first sector for kinds whose mark is text (a VMDK or Parallels
    // descriptor); null for none.
    bool (*probe)(std::span<const uint8_t> head) = nullptr;
    std::unique_ptr<readWriteInterface> (*opener)() = nullptr;
};

// In the order they are tried; the first that matches names the kind.
const std::vector<ContainerType>& containerTypes();
// By the table above; then a name that numbers the pieces of a split raw image (the one
// kind told by name, raw pieces carrying no signature); anything else is a flat image.
Result<ImageKind> detectImageKind(const std::string& path);
// Readers made here accept a detected VHD under any name.
std::unique_ptr<readWriteInterface> makeReader(ImageKind kind);
// Detects, creates and opens; the error carries the reader's message.
Result<std::unique_ptr<readWriteInterface>> openImage(const std::string& path);

// Opens the parent a differencing image records, looked for beside the child: the recorded
// path as given when it is relative, then its last component in the child's folder.
Result<std::unique_ptr<readWriteInterface>> openParentImage(const std::string& childPath,
                                                            const std::string& recordedName,
                                                            int depth);
// The names to try for a recorded parent, in order.
std::vector<std::string> parentCandidates(const std::string& childPath,
                                          const std::string& recordedName);

}  // namespace prendle
