// DFXML as the Sleuth Kit's and bulk_extractor's readers take it: a <dfxml> root, the
// creator and source, then <fileobject> elements with <byte_runs> and <hashdigest>.
#include "common/dfxml_writer.h"

namespace prendle {

namespace {
constexpr size_t kFlushBytes = 1 << 20;
}

std::string DfxmlWriter::escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters have no place in XML 1.0.
                if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += '?';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

Result<DfxmlWriter> DfxmlWriter::create(const std::string& path, const std::string& program,
                                        const std::string& version, const std::string& commandLine,
                                        const std::string& imageFilename) {
    auto file = FileHandle::createWrite(path);
    if (!file) return file.error();
    DfxmlWriter writer(std::move(file.value()));
    auto written = writer.write(
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<dfxml xmloutputversion='1.0' xmlns='http://www.forensicswiki.org/wiki/"
        "Category:Digital_Forensics_XML' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "xmlns:prendle='urn:prendle:carve'>\n"
        "  <metadata>\n    <dc:type>Carve Report</dc:type>\n  </metadata>\n"
        "  <creator version='1.0'>\n    <program>" +
        escape(program) + "</program>\n    <version>" + escape(version) +
        "</version>\n    <execution_environment>\n      <command_line>" + escape(commandLine) +
        "</command_line>\n    </execution_environment>\n  </creator>\n"
        "  <source>\n    <image_filename>" +
        escape(imageFilename) + "</image_filename>\n  </source>\n");
    if (!written) return written.error();
    return writer;
}

Status DfxmlWriter::add(const DfxmlFileObject& object) {
    std::string text = "  <fileobject>\n    <filename>" + escape(object.filename) +
                       "</filename>\n    <filesize>" + std::to_string(object.filesize) +
                       "</filesize>\n";
    for (const auto& [name, value] : object.extra)
        text += "    <prendle:" + name + ">" + escape(value) + "</prendle:" + name + ">\n";
    text += "    <byte_runs>\n";
    for (const DfxmlByteRun& run : object.byteRuns) {
        text += "      <byte_run file_offset='" + std::to_string(run.fileOffset) + "' img_offset='" +
                std::to_string(run.imageOffset) + "' len='" + std::to_string(run.length) + "'/>\n";
    }
    text += "    </byte_runs>\n";
    if (!object.sha256.empty())
        text += "    <hashdigest type='sha256'>" + object.sha256 + "</hashdigest>\n";
    text += "  </fileobject>\n";
    return write(text);
}

Status DfxmlWriter::finish() {
    buffer_ += "</dfxml>\n";
    return flush();
}

Status DfxmlWriter::write(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushBytes) return flush();
    return {};
}

Status DfxmlWriter::flush() {
    if (buffer_.empty()) return {};
    auto written = file_.writeAt(written_, std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(buffer_.data()),
                                               buffer_.size()));
    if (!written) return written.error();
    written_ += buffer_.size();
    buffer_.clear();
    return {};
}

}  // namespace prendle
