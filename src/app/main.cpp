// Prendle: the wizard from the choice of the image to the recovery mode. An image named on
// the command line (a double-click in the file manager) is chosen on the first page.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/instance_guard.h"
#include "common/program_files.h"
#include "gui/qt_platform.h"
#include "pages/about_box_dlg.h"
#include "pages/vhd_input_dialog.h"

namespace {

constexpr char kUsage[] =
    "Usage: prendle [IMAGE]\n"
    "Recover files from virtual hard-disk images (VDI, VHD, VHDX, VMDK, qcow2, flat).\n"
    "IMAGE is chosen on the first page, as if picked with its browse button.\n"
    "Options: --help, --version. See prendle(1) and prendle-cli(1).\n";

// The image named on the command line, from the arguments Qt left (it takes -platform and
// the like with their values); "--" ends the options, for a name that starts with a dash.
std::string imageArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--")
            return i + 1 < arguments.size() ? arguments[i + 1].toStdString() : std::string();
        if (!arguments[i].startsWith('-')) return arguments[i].toStdString();
    }
    return {};
}

// The theme's icon once installed; in the build tree, the one drawn beside the program.
QIcon programIcon() {
    QIcon icon = QIcon::fromTheme("prendle");
    if (icon.isNull())
        icon = QIcon(QString::fromStdString(prendle::programFolder() +
                                            "../share/icons/hicolor/256x256/apps/prendle.png"));
    return icon;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("prendle %s\n", PRENDLE_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }

    prendle::app::InstanceGuard guard;
    QApplication application(argc, argv);
    QApplication::setOrganizationName("Prendle");
    QApplication::setApplicationName("Prendle");
    QApplication::setApplicationVersion(PRENDLE_VERSION);
    // The desktop entry's name, so the window is matched to its menu entry and icon.
    QApplication::setDesktopFileName("prendle");
    QApplication::setWindowIcon(programIcon());
    if (!guard.acquired()) {
        QMessageBox box(QMessageBox::Information, "Prendle v22.0",
                        prendle::app::kAnotherInstanceText, QMessageBox::Ok);
        box.exec();
        return 1;
    }
    prendle::gui::QtPlatform platform;
    // Help opens the bundled user guide. No web site is configured, so Exit opens nothing
    // and the About link and "Software Homepage" open the guide's page about Prendle.
    const std::string guide = "file://" + prendle::findProgramFile("guide.html");
    prendle::ui::Page::links.helpPage = guide;
    prendle::ui::Page::links.aboutPage = guide + "#about";
    prendle::ui::Page::showAbout = [&platform](prendle::ui::Page&) {
        prendle::pages::CAboutBoxDlg about(platform);
        about.initialise();
        platform.runModal(&about);
    };
    // The pages hide and show one another; the process ends only through Exit.
    QApplication::setQuitOnLastWindowClosed(false);
    prendle::pages::VhdInputDialog first(platform);
    first.initialise();
    platform.showPage(&first, true);
    const std::string image = imageArgument(QApplication::arguments());
    if (!image.empty()) first.openPath(image);
    return QApplication::exec();
}
