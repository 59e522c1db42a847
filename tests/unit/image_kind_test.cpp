/*
 * Checks how disk image formats are recognised from file contents, and where a child image's
 * parent is looked for. Each detection case writes a signature at the start, or 512 bytes before
 * the end, of a zero-filled temporary file, and expects detectImageKind to name the kind;
 * unrecognised contents give Flat. Every containerTypes entry must also have a reader and a name.
 */
#include "disk/image_kind.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

TEST(ImageKind, IsToldByTheContents) {
    struct Case {
        const char* name;
        std::string head;
        ImageKind kind;
    };
    // Near misses stay Flat: text that only mentions createType, and all zeros. A VMDK descriptor
    // matches with or without its title line, and both Parallels spellings match.
    const Case cases[] = {
        {"qcow2", std::string("QFI\xfb", 4), ImageKind::Qcow2},
        {"vhdx", "vhdxfile", ImageKind::Vhdx},
        {"sparse vmdk", "KDMV", ImageKind::Vmdk},
        {"vmdk descriptor", "# Disk DescriptorFile\nversion=1\n", ImageKind::Vmdk},
        {"descriptor without its title", "version=1\nCID=fffffffe\ncreateType=\"monolithicFlat\"\n",
         ImageKind::Vmdk},
        {"text that is no descriptor", "createType= in a letter", ImageKind::Flat},
        {"vhd", "conectix", ImageKind::Vhd},
        {"zeros", std::string(16, '\0'), ImageKind::Flat},
        {"ewf", std::string("EVF\x09\x0d\x0a\xff\x00\x01\x01\x00", 11), ImageKind::Ewf},
        {"ewf2", std::string("EVF2\r\n\x81\x00", 8), ImageKind::Ewf},
        {"parallels", "WithoutFreeSpace", ImageKind::Parallels},
        {"parallels ext", "WithouFreSpacExt", ImageKind::Parallels},
        {"parallels descriptor", "<?xml version='1.0'?>\n<Parallels_disk_image Version=\"1.0\">",
         ImageKind::Parallels},
        {"cowd", "COWD", ImageKind::Vmdk},
        {"sesparse", std::string("\xbe\xba\xfe\xca\0\0\0\0\x01\0\0\0\x02", 13), ImageKind::Vmdk},
        {"encrypted dmg", "encrcdsa", ImageKind::Udif},
    };
    for (const auto& c : cases) {
        // Every head is padded to 4096 zero bytes, so the files differ only in their first bytes.
        Bytes bytes(4096, 0);
        std::memcpy(bytes.data(), c.head.data(), c.head.size());
        test::TempFile file(bytes);
        auto kind = detectImageKind(file.path());
        ASSERT_TRUE(kind.ok()) << c.name;
        EXPECT_EQ(kind.value(), c.kind) << c.name;
    }
}

TEST(ImageKind, SignaturesAtTheEndAreFound) {
    for (const auto& [mark, kind] : {std::pair<std::string, ImageKind>{"koly", ImageKind::Udif},
                                     {"conectix", ImageKind::Vhd}}) {
        Bytes bytes(8192, 0);
        // The mark is placed 512 bytes before the end, where a trailing footer starts.
        std::copy(mark.begin(), mark.end(), bytes.end() - 512);
        test::TempFile file(bytes);
        EXPECT_EQ(detectImageKind(file.path()).value(), kind) << mark;
    }
    // Every kind of the table has a reader and a name.
    for (const auto& type : containerTypes()) {
        EXPECT_NE(makeReader(type.kind), nullptr) << type.name;
        EXPECT_NE(std::string(type.name), "") << static_cast<int>(type.kind);
    }
}

TEST(ImageKind, ParentsAreLookedForBesideTheChild) {
    struct Case {
        const char* recorded;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"base.qcow2", {"/vm/base.qcow2"}},
        {"sub/base.qcow2", {"/vm/sub/base.qcow2", "/vm/base.qcow2"}},
        {".\\parent.vhdx", {"/vm/./parent.vhdx", "/vm/parent.vhdx"}},
        {"C:\\Users\\a\\VMs\\parent.vhd", {"/vm/parent.vhd"}},
        {"/elsewhere/base.vmdk", {"/elsewhere/base.vmdk", "/vm/base.vmdk"}},
        {"../base.vdi", {"/vm/../base.vdi", "/vm/base.vdi"}},
    };
    // The recorded path is tried as written, joined to /vm when relative, and then its bare name
    // beside the child. A Windows absolute path yields only the bare name, and when both forms
    // give one path it is listed once.
    for (const auto& c : cases)
        EXPECT_EQ(parentCandidates("/vm/child.img", c.recorded), c.expected) << c.recorded;
}

}  // namespace
}  // namespace prendle
