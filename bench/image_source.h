// What the benchmarks that drive the browser page share: the page before it, standing in
// for the recovery mode page with the image's volume (NTFS, ext, XFS, ... as the probes
// find it) at sector 0 in Standard mode, and the session over the image.
#pragma once

#include <iostream>
#include <memory>
#include <optional>

#include "browser/volume_scan_dlg.h"
#include "disk/image_kind.h"
#include "disk/session.h"
#include "fs/file_systems.h"

namespace prendle::bench {

class ImageSource : public ui::Page, public browser::VolumeSource {
public:
    // The kind is what the table's probes find at the start of the session's disk.
    ImageSource(ui::Platform& platform, const Session& session) : Page(platform, 136) {
        const auto found = fs::identifyFileSystem(*session.disk());
        kind_ = found ? found->kind : FileSystemKind::Ntfs;
    }
    VolumeInfo browsedVolume() const override {
        const char* name = kind_ == FileSystemKind::Ntfs ? "NTFS" : fileSystemKindName(kind_);
        return {name, "", "0", "0", 0, kind_};
    }
    fs::ParseMode browsedMode() const override { return fs::ParseMode::Standard; }
    // Next: the browser page, its parse started.
    browser::VolumeScanDlg* open() {
        goNext(std::make_unique<browser::VolumeScanDlg>(platform_));
        return dynamic_cast<browser::VolumeScanDlg*>(child());
    }

private:
    FileSystemKind kind_ = FileSystemKind::Ntfs;
};

// The session over the image, or nothing (said on stderr).
inline std::unique_ptr<Session> openSession(const char* image) {
    auto opened = openImage(image);
    if (!opened) {
        std::cerr << opened.error().message << "\n";
        return nullptr;
    }
    auto session = std::make_unique<Session>();
    session->reader = std::move(opened.value());
    return session;
}

}  // namespace prendle::bench
