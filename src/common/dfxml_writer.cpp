// DFXML as the Sleuth Kit's and bulk_extractor's readers take it: a <dfxml> root, the
// creator and source, then <fileobject> elements with <byte_runs> and <hashdigest>.
#include "common/dfxml_writer.h"

#include <cerrno>

namespace prendle {

namespace {
// 1 << 20 is 1048576 bytes: output collects in memory until the buffer reaches that size.
constexpr size_t kFlushBytes = 1 << 20;
}

// Replaces the five XML special characters with entities and control characters other than tab, LF
// and CR with '?', e.g. "a<b\x01" becomes "a&lt;b?". Bytes from 0x80 up pass through unchanged.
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

// Opens path for writing and buffers the header. Any error from opening or writing is returned
// instead of a writer.
Result<DfxmlWriter> DfxmlWriter::create(const std::string& path, const std::string& program,
                                        const std::string& version, const std::string& commandLine,
                                        const std::string& imageFilename,
                                        const std::string& documentType) {
    auto file = FileHandle::createWrite(path);
    if (!file) return file.error();
    DfxmlWriter writer(std::move(file.value()));
    if (auto written =
            writer.writeHeader(program, version, commandLine, imageFilename, documentType);
        !written)
        return written.error();
    return writer;
}

Result<DfxmlWriter> DfxmlWriter::createOn(std::FILE* stream, const std::string& program,
                                          const std::string& version,
                                          const std::string& commandLine,
                                          const std::string& imageFilename,
                                          const std::string& documentType) {
    // An empty FileHandle; setting stream_ makes flush write to the given stdio stream instead of
    // a file.
    DfxmlWriter writer(FileHandle{});
    writer.stream_ = stream;
    if (auto written =
            writer.writeHeader(program, version, commandLine, imageFilename, documentType);
        !written)
        return written.error();
    return writer;
}

// Goes into the buffer like every other write, so a failure to store it may only surface at a
// later flush or at finish.
Status DfxmlWriter::writeHeader(const std::string& program, const std::string& version,
                                const std::string& commandLine, const std::string& imageFilename,
                                const std::string& documentType) {
    return write(
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<dfxml xmloutputversion='1.0' xmlns='http://www.forensicswiki.org/wiki/"
        "Category:Digital_Forensics_XML' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "xmlns:prendle='urn:prendle:carve'>\n"
        "  <metadata>\n    <dc:type>" +
        escape(documentType) +
        "</dc:type>\n  </metadata>\n"
        "  <creator version='1.0'>\n    <program>" +
        escape(program) + "</program>\n    <version>" + escape(version) +
        "</version>\n    <execution_environment>\n      <command_line>" + escape(commandLine) +
        "</command_line>\n    </execution_environment>\n  </creator>\n"
        "  <source>\n    <image_filename>" +
        escape(imageFilename) + "</image_filename>\n  </source>\n");
}

Status DfxmlWriter::add(const DfxmlFileObject& object) {
    std::string text = "  <fileobject>\n    <filename>" + escape(object.filename) +
                       "</filename>\n    <filesize>" + std::to_string(object.filesize) +
                       "</filesize>\n";
    // Property names become element names as they stand; only their values are escaped. extra
    // entries are written in the prendle namespace.
    for (const auto& [name, value] : object.properties)
        text += "    <" + name + ">" + escape(value) + "</" + name + ">\n";
    for (const auto& [name, value] : object.extra)
        text += "    <prendle:" + name + ">" + escape(value) + "</prendle:" + name + ">\n";
    // When byteRunsKnown is set, an empty run list still writes an empty <byte_runs> element.
    if (object.byteRunsKnown) {
        text += "    <byte_runs>\n";
        for (const DfxmlByteRun& run : object.byteRuns) {
            text += "      <byte_run file_offset='" + std::to_string(run.fileOffset) + "'";
            if (run.fsOffset) text += " fs_offset='" + std::to_string(*run.fsOffset) + "'";
            if (run.imageOffsetKnown)
                text += " img_offset='" + std::to_string(run.imageOffset) + "'";
            text += " len='" + std::to_string(run.length) + "'/>\n";
        }
        text += "    </byte_runs>\n";
    }
    for (const auto& [type, hex] : object.hashes)
        text += "    <hashdigest type='" + escape(type) + "'>" + hex + "</hashdigest>\n";
    // sha256 is written as one more hashdigest after those in hashes.
    if (!object.sha256.empty())
        text += "    <hashdigest type='sha256'>" + object.sha256 + "</hashdigest>\n";
    text += "  </fileobject>\n";
    return write(text);
}

// Opens a <volume> element that endVolume closes; file objects added in between sit inside it.
// Both the offset attribute and <partition_offset> are written only when the offset is known.
Status DfxmlWriter::beginVolume(const DfxmlVolume& volume) {
    std::string text = "  <volume";
    if (volume.partitionOffset) text += " offset='" + std::to_string(*volume.partitionOffset) + "'";
    text += ">\n";
    if (volume.partitionOffset)
        text += "    <partition_offset>" + std::to_string(*volume.partitionOffset) +
                "</partition_offset>\n";
    text += "    <sector_size>" + std::to_string(volume.sectorSize) + "</sector_size>\n";
    text += "    <ftype_str>" + escape(volume.fileSystem) + "</ftype_str>\n";
    text +=
        "    <prendle:byte_count>" + std::to_string(volume.byteCount) + "</prendle:byte_count>\n";
    for (const auto& [name, value] : volume.extra)
        text += "    <prendle:" + name + ">" + escape(value) + "</prendle:" + name + ">\n";
    return write(text);
}

Status DfxmlWriter::endVolume() {
    return write("  </volume>\n");
}

// Closes the root and writes out whatever is buffered. Without it, up to 1 MiB of output stays
// unwritten and the document has no </dfxml>.
Status DfxmlWriter::finish() {
    buffer_ += "</dfxml>\n";
    return flush();
}

Status DfxmlWriter::write(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushBytes) return flush();
    return {};
}

// On a failed write the buffer is kept and not cleared.
Status DfxmlWriter::flush() {
    if (buffer_.empty()) return {};
    if (stream_ != nullptr) {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), stream_) != buffer_.size() ||
            std::fflush(stream_) != 0)
            return ioError("the DFXML report could not be written", errno);
        buffer_.clear();
        return {};
    }
    // File output goes at offset written_, which then advances by the bytes stored, so flushes
    // append in order.
    auto written = file_.writeAt(written_, std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(buffer_.data()),
                                               buffer_.size()));
    if (!written) return written.error();
    written_ += buffer_.size();
    buffer_.clear();
    return {};
}

}  // namespace prendle
