// The About box, run modally from every page's Help menu.
#pragma once

#include "ui/page.h"

namespace prendle::pages {

struct AboutLinks {
    std::string supportMail = "support@prendle.example";
    std::string salesMail = "sales@prendle.example";
    // The formats read today and the licence, a line each so that the box stays narrow.
    std::string notice =
        "Recovers files from VDI, VHD, VHDX, VMDK, qcow2, EWF (E01),\n"
        "Parallels, UDIF (DMG), split and raw disk images; MBR, GPT\n"
        "and LVM2 volumes; NTFS, FAT12/16/32, exFAT, ext2/3/4, HFS+,\n"
        "XFS and Btrfs. Free software under the GNU GPL, version 3\n"
        "or later (GPL-3.0-or-later).";
    std::string homeText = "About Prendle";
};

class CAboutBoxDlg : public ui::Page {
public:
    static constexpr int kTemplate = 100;
    enum Id { kCaptionLabel = 1027, kNotice = 1026, kHome = 1229, kSupport = 1003, kSales = 1010 };
    explicit CAboutBoxDlg(ui::Platform& platform) : Page(platform, kTemplate) {}
    void command(int id) override;
    static AboutLinks about;

private:
    void onInit() override;
};

}  // namespace prendle::pages
