// What the benchmarks that drive the browser page share: the page before it, standing in
// for the recovery mode page with an NTFS volume at sector 0 in Standard mode, and the
// session over the image.
#pragma once

#include <iostream>
#include <memory>
#include <optional>

#include "browser/volume_scan_dlg.h"
#include "disk/image_kind.h"
#include "disk/session.h"

namespace prendle::bench {

class NtfsSource : public ui::Page, public browser::VolumeSource {
public:
    explicit NtfsSource(ui::Platform& platform) : Page(platform, 136) {}
    VolumeInfo browsedVolume() const override {
        return {"NTFS", "", "0", "0", 0, FileSystemKind::Ntfs};
    }
    fs::ParseMode browsedMode() const override { return fs::ParseMode::Standard; }
    // Next: the browser page, its parse started.
    browser::VolumeScanDlg* open() {
        goNext(std::make_unique<browser::VolumeScanDlg>(platform_));
        return dynamic_cast<browser::VolumeScanDlg*>(child());
    }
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
