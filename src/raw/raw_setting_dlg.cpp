/*
 * Edits one signature at a time and appends it as a record to a file the user picks. onInit lays
 * out a label, an edit and a help button for each kFields entry, plus a structure-rule combo.
 * choose opens the output file. save gathers the fields into SignatureFields and passes them, with
 * output_, to saveSignatureRecord. OK and Cancel close the file and ask for the page to close.
 * choose must succeed before save can write; until then saveSignatureRecord reports that no output
 * file is open.
 */
#include "raw/raw_setting_dlg.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "raw/default_signatures.h"
#include "raw/structure_rule.h"

namespace prendle::raw {

using ui::ControlKind;

namespace {

// One editor field: id is its edit, id + 1000 its label and helpId its help button, whose text is
// help.
struct Field {
    int id, helpId;
    const char* label;
    const char* help;
    bool digits;
};

// The editor's fields in their order on the page, each with its help button's text.
const Field kFields[] = {
    {RawSettingDlg::kExtension, 1306, "File Extention :",
     "Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before "
     "extention(i.e .mp3)",
     false},
    {RawSettingDlg::kStartSignature, 1307, "Starting Signature :",
     "here enter the file signature that happens to be in the starting of the file.\n example "
     "0x89,0x50,0x4E,0x47  for png File",
     false},
    {RawSettingDlg::kStartOffset, 1327, "Starting Signature Offset:",
     "Here enter offset of starting signature in File.Value should be less than 512.By default "
     "its zero.",
     true},
    {RawSettingDlg::kEndSignature, 1308, "Ending Signature :",
     "here enter the file signature that happens to be in the end of the file.\n Example "
     "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82 for png File.\n its optional Field .you can leave "
     "it if you dont know .",
     false},
    {RawSettingDlg::kSizeFieldOffset, 1309, "Offset to Size Byte :",
     "if  the size of file is given in the header and you know its offset please enter that "
     "offset here.\n its optional Field .you can leave it if you don't know.",
     true},
    {RawSettingDlg::kSizeFieldBytes, 1310, "Number Of Bytes In Size :",
     "if  you know how many bytes represents size please enter that number of bytes  here.\n "
     "its optional Field .you can leave it ifyou  don't know.",
     true},
    {RawSettingDlg::kHeaderSize, 1312, "Header size :",
     "please enter the header size in bytes here.\n its optional Field .you can leave it if you "
     "don't know.",
     true},
    {RawSettingDlg::kSkipSize, 1313, "Size_to_skip_WhileParsing :",
     "when we find the file signature you mentioned  above we can skip further file scanning "
     "by an amount you enter here.\n For example mp3 are generally greater then 2 mb .so you "
     "can enter 2097152 bytes here.\n its optional Field .you can leave it .",
     true},
    {RawSettingDlg::kApproxSize, 1314, "Approx file size :",
     "Enter approx file size here.\n its optional Field .you can leave it if you don't know.",
     true},
    {RawSettingDlg::kCategory, 1315,
     "Put Under Category :", "Enter the name of category you want to put these files under", false},
};

constexpr char kStructureHelp[] =
    "Choose how the file's own structure gives its length and shows whether it is whole.\n "
    "With a rule, the ending signature, size fields and approx file size are not needed; an "
    "approx file size larger than the rule's own limit raises it.\n its optional Field .you "
    "can leave it if you don't know.";

constexpr char kIncludesHelp[] =
    "check this checkbox if the size alkso includes the header size else leave it.\n its "
    "optional Field .you can leave it if you don't know.";

}  // namespace

void RawSettingDlg::onInit() {
    add(kGroup, ControlKind::Group, "File Setting:");
    for (const Field& field : kFields) {
        // Each label's id is its edit's id plus 1000.
        add(field.id + 1000, ControlKind::Label, field.label);
        add(field.id, ControlKind::Edit);
        addImageButton(field.helpId, 165, field.help);
    }
    add(kStructureRule + 1000, ControlKind::Label, "Structure rule :");
    auto& rules = add(kStructureRule, ControlKind::ComboBox);
    // Index 0 is "(none)", so combo entry i > 0 stands for ruleCodes_[i - 1]; save depends on this
    // offset.
    rules.items.push_back("(none)");
    // Families by category, as the shipped signatures file them ("Pictures: jpeg - ...").
    std::map<std::string, std::string> categoryOf;
    // emplace keeps the first category seen for each rule code. Rules missing from the default
    // table are filed under "Other".
    for (const SignatureFields& row : defaultSignatureTable())
        categoryOf.emplace(row.structureRule, row.category);
    std::vector<std::pair<std::string, const StructureRule*>> ordered;
    for (const StructureRule& rule : structureRules()) {
        auto found = categoryOf.find(rule.code);
        ordered.emplace_back(found == categoryOf.end() ? "Other" : found->second, &rule);
    }
    // stable_sort groups by category name only, so rules within one category keep the order
    // structureRules gives them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ruleCodes_.clear();
    for (const auto& [category, rule] : ordered) {
        rules.items.push_back(category + ": " + rule->code + " - " + rule->displayName);
        // Pushed in the same step as the combo entry, so the two lists stay aligned.
        ruleCodes_.push_back(rule->code);
    }
    rules.selection = 0;
    addImageButton(1328, 165, kStructureHelp);
    add(kSizeIncludesHeader, ControlKind::CheckBox, "Size includes header size");
    addImageButton(1311, 165, kIncludesHelp);
    add(kPathGroup, ControlKind::Group, "Select Path to Save Entries");
    // The path only shows what choose opened; the user cannot type into it.
    add(kPath, ControlKind::Edit).readOnly = true;
    add(kChoose, ControlKind::Button, "...");
    addImageButton(kSave, 171, "Save");
    addImageButton(kOk, 167, "OK");
    addImageButton(kCancel, 162, "Cancel");
}

namespace {

// Whether path names one of the files the image is read from (its layers included).
bool isImageFile(const readWriteInterface* image, const std::string& path) {
    // A path that does not exist yet cannot be an image file, so a failed stat returns false and
    // the new file is allowed.
    struct stat chosen {};
    if (::stat(path.c_str(), &chosen) != 0) return false;
    // Walks from the image through each parent layer. A layer with no file name, or one that
    // cannot be stat'ed, is passed over.
    for (const readWriteInterface* layer = image; layer != nullptr; layer = layer->parentLayer()) {
        struct stat read {};
        // Device and inode are compared rather than the text, so another spelling of the path or a
        // link to the same file is still caught.
        if (!layer->fileName().empty() && ::stat(layer->fileName().c_str(), &read) == 0 &&
            read.st_dev == chosen.st_dev && read.st_ino == chosen.st_ino)
            return true;
    }
    return false;
}

}  // namespace

void RawSettingDlg::choose() {
    // The save dialog has asked before an existing file is replaced: the file starts empty.
    auto path = platform_.saveFile(this, "", "");
    // A cancelled dialog, an empty path and one of the image's files all end in the same message.
    if (path && !path->empty() && !isImageFile(image, *path)) {
        // Any earlier output file is closed first. If the new one cannot be created, no file is
        // left open and a later save reports that.
        output_.close();
        auto opened = FileHandle::createWrite(*path);
        if (opened) {
            output_ = std::move(opened.value());
            control(kPath).text = *path;
            changed();
            return;
        }
    }
    message("File can not be created");
}

void RawSettingDlg::save() {
    SignatureFields fields;
    fields.extension = control(kExtension).text;
    fields.startSignature = control(kStartSignature).text;
    fields.endSignature = control(kEndSignature).text;
    fields.sizeFieldOffset = control(kSizeFieldOffset).text;
    fields.sizeFieldBytes = control(kSizeFieldBytes).text;
    fields.headerSize = control(kHeaderSize).text;
    fields.sizeIncludesHeader = control(kSizeIncludesHeader).checked;
    fields.skipSize = control(kSkipSize).text;
    fields.approxSize = control(kApproxSize).text;
    fields.category = control(kCategory).text;
    fields.startOffset = control(kStartOffset).text;
    // Example: selection 3 takes ruleCodes_[2]. Selection 0 or an index past the list leaves
    // structureRule empty.
    const int chosen = control(kStructureRule).selection;
    if (chosen > 0 && static_cast<size_t>(chosen) <= ruleCodes_.size())
        fields.structureRule = ruleCodes_[static_cast<size_t>(chosen - 1)];
    // Every check on the typed text happens in recordFromFields. The message shows either the
    // saved text or the first problem found.
    auto saved = saveSignatureRecord(fields, output_);
    message(saved ? saved.value() : saved.error().message);
}

void RawSettingDlg::command(int id) {
    for (const Field& field : kFields) {
        // A help button only sets its tooltip to the field's help text and changes no field.
        if (id == field.helpId) {
            control(id).tooltip = field.help;
            changed();
            return;
        }
    }
    switch (id) {
        case 1311:
            control(id).tooltip = kIncludesHelp;
            return;
        case 1328:
            control(id).tooltip = kStructureHelp;
            return;
        case kSizeIncludesHeader:
            control(id).checked = !control(id).checked;
            changed();
            return;
        case kChoose:
            choose();
            return;
        case kSave:
            save();
            return;
        case kOk:
        // Each record is written when Save is pressed, so closing with Cancel loses nothing
        // already saved.
        case kCancel:
            output_.close();
            closeRequested_ = true;
            changed();
            return;
        default:
            Page::command(id);
    }
}

}  // namespace prendle::raw
