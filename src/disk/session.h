// What one run of the wizard works on: the open image's reader, the sizes the user typed,
// the "Is Drive Formated..?" choice and the tree's top text. The first page owns it and
// hands it down the page chain; prendle-cli and tests make their own, so nothing reads
// run-wide globals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/byte_source.h"
#include "disk/file_read_seek_vdi.h"
#include "disk/image_kind.h"
#include "disk/read_write_interface.h"

namespace prendle {

struct Session {
    // Shared with the byte sources of the volumes found on it, which keep it open.
    std::shared_ptr<readWriteInterface> reader;
    VdiOverrides overrides;  // sizes typed on the image page (VDI only)
    bool driveFormatted = false;
    std::string rootName = "ROOT";

    uint64_t totalSectors() const { return reader ? reader->totalSectors() : 0; }
    // The whole disk as a byte source; null without a reader.
    SourcePtr disk() const {
        if (!reader) return nullptr;
        return std::make_shared<const ContainerSource>(reader);
    }
    // Replaces the reader with a new one of this kind that carries the typed sizes; the
    // session lets go of the previous reader first (it closes once no volume holds it).
    readWriteInterface* makeReaderFor(ImageKind kind) {
        reader.reset();
        reader = makeReader(kind);
        if (auto* vdi = dynamic_cast<FileReadSeekVdi*>(reader.get())) vdi->overrides = overrides;
        return reader.get();
    }
};

}  // namespace prendle
