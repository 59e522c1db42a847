/*
 * Tells an image's kind from its contents and makes the matching reader; it also finds and opens
 * the parent that a differencing image records. detectImageKind reads the first sector and, when
 * the file is long enough, the last one. It then walks the container table in order, trying each
 * row's signatures and then its text probe, falls back to a split image by name, and otherwise
 * calls the file flat. makeReader turns a kind into an unopened reader, and openImage chains
 * detection, creation and open. openParentImage tries the names that parentCandidates builds and
 * opens the first one that exists, through the same detection, one chain level deeper.
 */
#include "disk/image_kind.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "common/byte_reader.h"
#include "common/file_handle.h"
#include "disk/disk_export.h"
#include "disk/file_read_seek_ewf.h"
#include "disk/file_read_seek_flat.h"
#include "disk/file_read_seek_parallels.h"
#include "disk/file_read_seek_split.h"
#include "disk/file_read_seek_udif.h"
#include "disk/file_read_seek_qcow2.h"
#include "disk/file_read_seek_vdi.h"
#include "disk/file_read_seek_vhd.h"
#include "disk/file_read_seek_vhdx.h"
#include "disk/file_read_seek_vmdk.h"

namespace prendle {

namespace {
// A VMDK descriptor file is short text that starts with its title comment or a key line.
bool looksLikeVmdkDescriptor(std::span<const uint8_t> head) {
    // The view covers the whole head, NUL bytes included; the title test only needs its first
    // bytes.
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (text.rfind("# Disk DescriptorFile", 0) == 0) return true;
    // Keys are searched only before the first NUL, so a binary sector with both strings after a
    // NUL is not taken for text; with no NUL, find gives npos and substr keeps everything.
    text = text.substr(0, text.find('\0'));
    // Both keys must appear; either one alone does not mark a descriptor.
    return text.find("createType=") != std::string_view::npos &&
           text.find("version=") != std::string_view::npos;
}

// A Parallels bundle's DiskDescriptor.xml.
bool looksLikeParallelsDescriptor(std::span<const uint8_t> head) {
    std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.find("<Parallels_disk_image") != std::string_view::npos;
}

// Only regular files and block devices pass; a status error, such as a vanished path, gives false.
bool isImageFile(const std::string& path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    return !error &&
           (std::filesystem::is_regular_file(status) || std::filesystem::is_block_file(status));
}

// The trailing slash is kept so a name can be appended directly; a path with no slash gives an
// empty folder, which leaves names relative to the working directory.
std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Its address fills a table row's opener, so each row can create its reader without an object.
template <class Reader>
std::unique_ptr<readWriteInterface> make() {
    return std::make_unique<Reader>();
}

std::unique_ptr<readWriteInterface> makeVhd() {
    return std::make_unique<FileReadSeekVHD>(/*checkExtension=*/false);
}

}  // namespace

// Built once, on the first call. The first row that matches wins. The row with no signatures
// stands last, so its probe runs only after every earlier row has failed. Vmdk has two rows, and
// makeReader takes the first, which has the same opener.
const std::vector<ContainerType>& containerTypes() {
    using namespace std::string_view_literals;
    static const std::vector<ContainerType> table = {
        {ImageKind::Vdi, "VDI", {{"\x7f\x10\xda\xbe"sv, 0x40}}, nullptr, make<FileReadSeekVdi>},
        {ImageKind::Vmdk,
         "VMDK",
         {{"KDMV"sv, 0}, {"COWD"sv, 0}, {"\xbe\xba\xfe\xca\0\0\0\0"sv, 0}},
         nullptr,
         make<FileReadSeekVmdk>},
        {ImageKind::Vhd, "VHD", {{"conectix"sv, 0}, {"conectix"sv, 512, true}}, nullptr, makeVhd},
        {ImageKind::Qcow2, "qcow2", {{"QFI\xfb"sv, 0}}, nullptr, make<FileReadSeekQcow2>},
        {ImageKind::Vhdx, "VHDX", {{"vhdxfile"sv, 0}}, nullptr, make<FileReadSeekVhdx>},
        // EWF2 and logical evidence files go to the same reader, which says why it refuses.
        {ImageKind::Ewf,
         "EWF",
         {{"EVF\x09\x0d\x0a\xff\x00"sv, 0},
          {"EVF2\x0d\x0a\x81\x00"sv, 0},
          {"LVF\x09\x0d\x0a\xff\x00"sv, 0}},
         nullptr,
         make<FileReadSeekEwf>},
        // UDIF keeps its trailer in the last sector; an encrypted image is refused by it.
        {ImageKind::Udif,
         "UDIF",
         {{"koly"sv, 512, true}, {"encrcdsa"sv, 0}, {"cdsaencr"sv, 8, true}},
         nullptr,
         make<FileReadSeekUdif>},
        {ImageKind::Parallels,
         "Parallels",
         {{"WithoutFreeSpace"sv, 0}, {"WithouFreSpacExt"sv, 0}},
         looksLikeParallelsDescriptor,
         make<FileReadSeekParallels>},
        {ImageKind::Vmdk, "VMDK", {}, looksLikeVmdkDescriptor, make<FileReadSeekVmdk>},
    };
    return table;
}

Result<ImageKind> detectImageKind(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        // A .hdd bundle is a folder: its DiskDescriptor.xml says what it holds.
        if (pathExists(path + "/DiskDescriptor.xml")) return ImageKind::Parallels;
        return ioError("cannot open " + path +
                       ": it is a folder (a .hdd bundle holds a DiskDescriptor.xml)");
    }
    auto file = FileHandle::openRead(path);
    if (!file) return file.error();
    auto length = file.value().size();
    if (!length) return length.error();
    // The head covers only the bytes actually read, so a file shorter than a sector gives a short
    // head, and signatures past its end cannot match.
    std::array<uint8_t, kSectorBytes> first{};
    auto got = file.value().readAt(0, first);
    if (!got) return got.error();
    std::span<const uint8_t> head(first.data(), got.value());
    // Signatures at the end are read once, for every type that looks there.
    std::array<uint8_t, kSectorBytes> last{};
    bool haveTail = false;
    // A file shorter than one sector has no tail. A failed or short tail read leaves haveTail
    // false, so no end signature can match.
    if (length.value() >= kSectorBytes) {
        auto tail = file.value().readAt(length.value() - kSectorBytes, last);
        haveTail = tail && tail.value() == last.size();
    }
    // For an end signature, offset counts back from the end of the file: an offset equal to
    // kSectorBytes compares from last[0], and 8 bytes at offset 8 are the file's final 8 bytes.
    // The size check keeps the compare inside the sector.
    auto matches = [&](const ContainerSignature& signature) {
        if (signature.fromEnd) {
            if (!haveTail || signature.offset > kSectorBytes ||
                signature.bytes.size() > signature.offset)
                return false;
            return std::memcmp(last.data() + (kSectorBytes - signature.offset),
                               signature.bytes.data(), signature.bytes.size()) == 0;
        }
        // A start signature must lie wholly within the bytes read.
        return signature.offset + signature.bytes.size() <= head.size() &&
               std::memcmp(head.data() + signature.offset, signature.bytes.data(),
                           signature.bytes.size()) == 0;
    };
    // Within a row, signatures are tried before the probe, and a row is decided before any later
    // row is looked at.
    for (const auto& type : containerTypes()) {
        if (std::any_of(type.signatures.begin(), type.signatures.end(), matches))
            return type.kind;
        if (type.probe && type.probe(head)) return type.kind;
    }
    // The split check runs only after every signature and probe has failed; a flat result is the
    // default, so reaching it never fails.
    if (looksLikeSplitImage(path)) return ImageKind::Split;
    return ImageKind::Flat;
}

// Flat and Split have no table rows, so they are made here; every other kind in the enum has a
// row, and nullptr is only returned for a kind the table lacks.
std::unique_ptr<readWriteInterface> makeReader(ImageKind kind) {
    if (kind == ImageKind::Flat) return std::make_unique<FileReadSeekFlat>();
    if (kind == ImageKind::Split) return std::make_unique<FileReadSeekSplit>();
    for (const auto& type : containerTypes())
        if (type.kind == kind) return type.opener();
    return nullptr;
}

Result<std::unique_ptr<readWriteInterface>> openImage(const std::string& path) {
    auto kind = detectImageKind(path);
    if (!kind) return kind.error();
    auto reader = makeReader(kind.value());
    // lastError is preferred, and userMessage is used only when no error text was recorded.
    if (!reader->open(path)) {
        std::string message = reader->lastError();
        if (message.empty()) message = reader->userMessage();
        return corruptError(path + ": " + message);
    }
    return reader;
}

std::vector<std::string> parentCandidates(const std::string& childPath,
                                          const std::string& recordedName) {
    std::vector<std::string> out;
    std::string name = recordedName;
    // Windows tools record backslashes and drive letters; only the folder beside counts.
    for (char& c : name)
        if (c == '\\') c = '/';
    const std::string folder = folderOf(childPath);
    // A name with ':' as its second character is taken as a drive path. Like an absolute path, it
    // is not joined to the child's folder.
    bool absolute = !name.empty() && name.front() == '/';
    bool drive = name.size() >= 2 && name[1] == ':';
    // Example: child /img/a.vmdk with recorded sub/b.vmdk gives /img/sub/b.vmdk, then /img/b.vmdk;
    // recorded C:\vm\b.vmdk gives only /img/b.vmdk.
    if (!name.empty() && !absolute && !drive) out.push_back(folder + name);
    if (absolute) out.push_back(name);
    size_t slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // A bare recorded name such as b.vmdk would give /img/b.vmdk twice; the back() check keeps one
    // copy.
    if (!last.empty() && (out.empty() || out.back() != folder + last)) out.push_back(folder + last);
    return out;
}

Result<std::unique_ptr<readWriteInterface>> openParentImage(const std::string& childPath,
                                                            const std::string& recordedName,
                                                            int depth) {
    // Each opened parent receives depth + 1 through setChainDepth and attachParent, so a loop of
    // images naming each other stops here.
    if (depth > kMaxChainDepth)
        return corruptError("the chain of parents of " + childPath + " is deeper than " +
                            std::to_string(kMaxChainDepth) +
                            " layers (do parents name each other?)");
    auto candidates = parentCandidates(childPath, recordedName);
    for (const auto& candidate : candidates) {
        // A parent naming the child itself is skipped instead of reopening the same file.
        if (candidate == childPath) continue;
        // Only the first candidate that exists is tried; any failure after this point returns an
        // error without trying later names.
        if (!pathExists(candidate)) continue;
        // A recorded name is untrusted: a pipe or a terminal would block the open for ever.
        if (!isImageFile(candidate))
            return corruptError("parent image " + candidate + " is not a regular file");
        auto kind = detectImageKind(candidate);
        if (!kind) return kind.error();
        auto reader = makeReader(kind.value());
        // The depth is set before open, so a parent that has its own parent counts on from here.
        reader->setChainDepth(depth);
        // Sizes typed on the image page are for the image opened, not for its parents.
        bool opened = kind.value() == ImageKind::Vdi
                          ? static_cast<FileReadSeekVdi&>(*reader).openWith(candidate, {})
                          : reader->open(candidate);
        // Unlike openImage, the user message is preferred over the raw error text here.
        if (!opened) {
            std::string message =
                reader->userMessage().empty() ? reader->lastError() : reader->userMessage();
            return corruptError("parent image " + candidate + ": " + message);
        }
        return reader;
    }
    // The last candidate named is the one whose last component stands in the child's folder, when
    // that component is not empty.
    return ioError("parent image \"" + recordedName + "\" of " + childPath +
                   " is missing (looked for " +
                   (candidates.empty() ? std::string("nothing") : candidates.back()) + ")");
}

}  // namespace prendle
