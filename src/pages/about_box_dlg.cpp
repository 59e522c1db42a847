/*
 * Fills the About box with a caption, the notice and three link buttons, and turns their clicks
 * into links opened through the platform; OK and the close box ask the page to close.
 */
#include "pages/about_box_dlg.h"

namespace prendle::pages {

// One static AboutLinks holds the texts that every About box shows.
AboutLinks CAboutBoxDlg::about;

void CAboutBoxDlg::onInit() {
    add(kCaptionLabel, ui::ControlKind::Label, ui::kCaption);
    add(kNotice, ui::ControlKind::Label, about.notice);
    // The link says where it leads; an empty text would leave nothing to click.
    add(kHome, ui::ControlKind::LinkButton,
        links.homePage.empty() ? about.homeText : links.homePage)
        .tooltip = "Company website";
    add(kSupport, ui::ControlKind::LinkButton, about.supportMail).tooltip = "Support email address";
    add(kSales, ui::ControlKind::LinkButton, about.salesMail).tooltip = "Sales email address";
    add(kDefaultButton, ui::ControlKind::Button, "OK");
}

void CAboutBoxDlg::command(int id) {
    switch (id) {
        case kHome:
            // An empty product page opens nothing.
            if (!links.productPage().empty()) platform_.openLink(links.productPage());
            return;
        case kSupport:
            // The mail buttons open a mailto: link built from the same address the button shows.
            platform_.openLink("mailto:" + about.supportMail);
            return;
        case kSales:
            platform_.openLink("mailto:" + about.salesMail);
            return;
        case kDefaultButton:
        case kCancel:  // the close box; Escape never gets here
            // Closing is asked for through the flag and changed(), not done here.
            closeRequested_ = true;
            changed();
            return;
        default:
            return;
    }
}

}  // namespace prendle::pages
