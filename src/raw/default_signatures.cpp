// The default signature table: one row a signature, each naming the structure rule that
// sizes and checks its hits. The end signatures, size fields and approximate sizes of the
// rows that had them stay, so that readers without structure rules still carve with them.
// 0x2A in a pattern matches any byte.
#include "raw/default_signatures.h"

#include <array>

namespace prendle::raw {

namespace {

// Field order: extension, start, end, size offset, size bytes, header size, size includes
// header, skip, approx size, category, start offset, bytes after the end signature,
// structure rule.
const std::array<SignatureFields, 103> kDefaultTable{{
    {"jpg", "0xFF,0xD8,0xFF", "0xFF,0xD9", "", "", "", false, "", "20971520", "Pictures", "", "", "jpeg"},
    {"png", "0x89,0x50,0x4E,0x47,0x0D,0x0A,0x1A,0x0A", "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82", "", "", "", false, "", "20971520", "Pictures", "", "", "png"},
    {"gif", "0x47,0x49,0x46,0x38,0x2A,0x61", "0x00,0x3B", "", "", "", false, "", "10485760", "Pictures", "", "", "gif"},
    {"bmp", "0x42,0x4D,0x2A,0x2A,0x2A,0x2A,0x00,0x00,0x00,0x00", "", "2", "4", "", true, "", "52428800", "Pictures", "", "", "bmp"},
    {"tif", "0x49,0x49,0x2A,0x00", "", "", "", "", false, "", "10485760", "Pictures", "", "", "tiff"},
    {"tif", "0x4D,0x4D,0x00,0x2A", "", "", "", "", false, "", "10485760", "Pictures", "", "", "tiff"},
    {"orf", "0x49,0x49,0x52,0x4F", "", "", "", "", false, "", "", "Pictures", "", "", "tiff"},
    {"rw2", "0x49,0x49,0x55,0x00", "", "", "", "", false, "", "", "Pictures", "", "", "tiff"},
    {"webp", "0x52,0x49,0x46,0x46,0x2A,0x2A,0x2A,0x2A,0x57,0x45", "", "4", "4", "8", false, "", "", "Pictures", "", "", "riff"},
    {"heic", "0x2A,0x2A,0x2A,0x2A,0x66,0x74,0x79,0x70,0x68,0x65", "", "", "", "", false, "", "", "Pictures", "", "", "bmff"},
    {"avif", "0x2A,0x2A,0x2A,0x2A,0x66,0x74,0x79,0x70,0x61,0x76", "", "", "", "", false, "", "", "Pictures", "", "", "bmff"},
    {"jp2", "0x00,0x00,0x00,0x0C,0x6A,0x50,0x20,0x20,0x0D,0x0A", "", "", "", "", false, "", "", "Pictures", "", "", "bmff"},
    {"ico", "0x00,0x00,0x01,0x00,0x2A,0x00", "", "", "", "", false, "", "", "Pictures", "", "", "ico"},
    {"cur", "0x00,0x00,0x02,0x00,0x2A,0x00", "", "", "", "", false, "", "", "Pictures", "", "", "ico"},
    {"psd", "0x38,0x42,0x50,0x53,0x00,0x01", "", "", "", "", false, "", "", "Pictures", "", "", "psd"},
    {"psb", "0x38,0x42,0x50,0x53,0x00,0x02", "", "", "", "", false, "", "", "Pictures", "", "", "psd"},
    {"icns", "0x69,0x63,0x6E,0x73", "", "", "", "", false, "", "", "Pictures", "", "", "icns"},
    {"emf", "0x20,0x45,0x4D,0x46,0x00,0x00,0x01,0x00", "", "", "", "", false, "", "", "Pictures", "40", "", "emf"},
    {"wmf", "0xD7,0xCD,0xC6,0x9A,0x00,0x00", "", "", "", "", false, "", "", "Pictures", "", "", "wmf"},
    {"pdf", "0x25,0x50,0x44,0x46,0x2D", "0x25,0x25,0x45,0x4F,0x46", "", "", "", false, "", "104857600", "Documents", "", "1", "pdf"},
    {"doc", "0xD0,0xCF,0x11,0xE0,0xA1,0xB1,0x1A,0xE1", "", "", "", "", false, "", "10485760", "Documents", "", "", "ole2"},
    {"rtf", "0x7B,0x5C,0x72,0x74,0x66", "", "", "", "", false, "", "", "Documents", "", "", "rtf"},
    {"eps", "0xC5,0xD0,0xD3,0xC6", "", "", "", "", false, "", "", "Documents", "", "", "eps"},
    {"djvu", "0x41,0x54,0x26,0x54,0x46,0x4F,0x52,0x4D", "", "", "", "", false, "", "", "Documents", "", "", "iff"},
    {"chm", "0x49,0x54,0x53,0x46,0x03,0x00,0x00,0x00", "", "", "", "", false, "", "", "Documents", "", "", "chm"},
    {"xml", "0x3C,0x3F,0x78,0x6D,0x6C,0x20", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"html", "0x3C,0x21,0x44,0x4F,0x43,0x54,0x59,0x50,0x45,0x20", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"html", "0x3C,0x21,0x64,0x6F,0x63,0x74,0x79,0x70,0x65,0x20", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"html", "0x3C,0x68,0x74,0x6D,0x6C", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"html", "0x3C,0x48,0x54,0x4D,0x4C", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"json", "0x7B,0x0A", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"json", "0x7B,0x0D,0x0A", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"json", "0x7B,0x22", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"json", "0x5B,0x7B", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"json", "0x5B,0x0A", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"ps", "0x25,0x21,0x50,0x53", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"sh", "0x23,0x21,0x2F", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"txt", "0xEF,0xBB,0xBF", "", "", "", "", false, "", "", "Text", "", "", "text"},
    {"txt", "0xEF,0xBB,0xBF", "", "", "", "", false, "", "", "Text", "", "", "txt*"},
    {"zip", "0x50,0x4B,0x03,0x04", "0x50,0x4B,0x05,0x06", "", "", "", false, "", "104857600", "Archives", "", "18", "zip"},
    {"gz", "0x1F,0x8B,0x08", "", "", "", "", false, "", "20971520", "Archives", "", "", "gzip"},
    {"bz2", "0x42,0x5A,0x68,0x2A,0x31,0x41,0x59,0x26,0x53,0x59", "", "", "", "", false, "", "", "Archives", "", "", "bz2"},
    {"xz", "0xFD,0x37,0x7A,0x58,0x5A,0x00", "", "", "", "", false, "", "", "Archives", "", "", "xz"},
    {"7z", "0x37,0x7A,0xBC,0xAF,0x27,0x1C", "", "", "", "", false, "", "104857600", "Archives", "", "", "7z"},
    {"rar", "0x52,0x61,0x72,0x21,0x1A,0x07", "", "", "", "", false, "", "104857600", "Archives", "", "", "rar"},
    {"cab", "0x4D,0x53,0x43,0x46,0x00,0x00,0x00,0x00", "", "", "", "", false, "", "", "Archives", "", "", "cab"},
    {"tar", "0x75,0x73,0x74,0x61,0x72", "", "", "", "", false, "", "", "Archives", "257", "", "tar"},
    {"deb", "0x21,0x3C,0x61,0x72,0x63,0x68,0x3E,0x0A", "", "", "", "", false, "", "", "Archives", "", "", "ar"},
    {"zst", "0x28,0xB5,0x2F,0xFD", "", "", "", "", false, "", "", "Archives", "", "", "zstd"},
    {"lz4", "0x04,0x22,0x4D,0x18", "", "", "", "", false, "", "", "Archives", "", "", "lz4"},
    {"mp4", "0x2A,0x2A,0x2A,0x2A,0x66,0x74,0x79,0x70", "", "", "", "", false, "", "104857600", "Video", "", "", "bmff"},
    {"mov", "0x2A,0x2A,0x2A,0x2A,0x6D,0x6F,0x6F,0x76", "", "", "", "", false, "", "104857600", "Video", "", "", "bmff"},
    {"mov", "0x2A,0x2A,0x2A,0x2A,0x6D,0x64,0x61,0x74", "", "", "", "", false, "", "", "Video", "", "", "bmff"},
    {"mov", "0x2A,0x2A,0x2A,0x2A,0x77,0x69,0x64,0x65", "", "", "", "", false, "", "", "Video", "", "", "bmff"},
    {"avi", "0x52,0x49,0x46,0x46,0x2A,0x2A,0x2A,0x2A,0x41,0x56", "", "4", "4", "8", false, "", "2147483647", "Video", "", "", "riff"},
    {"mkv", "0x1A,0x45,0xDF,0xA3", "", "", "", "", false, "", "", "Video", "", "", "ebml"},
    {"flv", "0x46,0x4C,0x56,0x01", "", "", "", "", false, "", "", "Video", "", "", "flv"},
    {"wmv", "0x30,0x26,0xB2,0x75,0x8E,0x66,0xCF,0x11,0xA6,0xD9", "", "", "", "", false, "", "", "Video", "", "", "asf"},
    {"ts", "0x47,0x40,0x00", "", "", "", "", false, "", "", "Video", "", "", "mpts"},
    {"mpg", "0x00,0x00,0x01,0xBA", "", "", "", "", false, "", "", "Video", "", "", "mpps"},
    {"swf", "0x46,0x57,0x53", "", "", "", "", false, "", "", "Video", "", "", "swf"},
    {"swf", "0x43,0x57,0x53", "", "", "", "", false, "", "", "Video", "", "", "swf"},
    {"wav", "0x52,0x49,0x46,0x46,0x2A,0x2A,0x2A,0x2A,0x57,0x41", "", "4", "4", "8", false, "", "1073741824", "Audio", "", "", "riff"},
    {"mp3", "0x49,0x44,0x33", "", "", "", "", false, "", "10485760", "Audio", "", "", "mp3"},
    {"mp3", "0xFF,0xFB", "", "", "", "", false, "", "", "Audio", "", "", "mp3"},
    {"mp3", "0xFF,0xFA", "", "", "", "", false, "", "", "Audio", "", "", "mp3"},
    {"mp3", "0xFF,0xF3", "", "", "", "", false, "", "", "Audio", "", "", "mp3"},
    {"mp3", "0xFF,0xF2", "", "", "", "", false, "", "", "Audio", "", "", "mp3"},
    {"mp3", "0xFF,0xE3", "", "", "", "", false, "", "", "Audio", "", "", "mp3"},
    {"aac", "0xFF,0xF1", "", "", "", "", false, "", "", "Audio", "", "", "adts"},
    {"aac", "0xFF,0xF9", "", "", "", "", false, "", "", "Audio", "", "", "adts"},
    {"flac", "0x66,0x4C,0x61,0x43,0x00,0x00,0x00,0x22", "", "", "", "", false, "", "", "Audio", "", "", "flac"},
    {"flac", "0x66,0x4C,0x61,0x43,0x80,0x00,0x00,0x22", "", "", "", "", false, "", "", "Audio", "", "", "flac"},
    {"ogg", "0x4F,0x67,0x67,0x53,0x00,0x02", "", "", "", "", false, "", "", "Audio", "", "", "ogg"},
    {"aiff", "0x46,0x4F,0x52,0x4D,0x2A,0x2A,0x2A,0x2A,0x41,0x49", "", "", "", "", false, "", "", "Audio", "", "", "iff"},
    {"mid", "0x4D,0x54,0x68,0x64,0x00,0x00,0x00,0x06", "", "", "", "", false, "", "", "Audio", "", "", "midi"},
    {"au", "0x2E,0x73,0x6E,0x64", "", "", "", "", false, "", "", "Audio", "", "", "au"},
    {"amr", "0x23,0x21,0x41,0x4D,0x52", "", "", "", "", false, "", "", "Audio", "", "", "amr"},
    {"wv", "0x77,0x76,0x70,0x6B", "", "", "", "", false, "", "", "Audio", "", "", "wv"},
    {"caf", "0x63,0x61,0x66,0x66,0x00,0x01", "", "", "", "", false, "", "", "Audio", "", "", "caf"},
    {"m4a", "0x2A,0x2A,0x2A,0x2A,0x66,0x74,0x79,0x70,0x4D,0x34", "", "", "", "", false, "", "", "Audio", "", "", "bmff"},
    {"db", "0x53,0x51,0x4C,0x69,0x74,0x65,0x20,0x66,0x6F,0x72", "", "", "", "", false, "", "104857600", "Databases", "", "", "sqlt"},
    {"pst", "0x21,0x42,0x44,0x4E", "", "", "", "", false, "", "", "Databases", "", "", "pst"},
    {"elf", "0x7F,0x45,0x4C,0x46", "", "", "", "", false, "", "", "Programs", "", "", "elf"},
    {"exe", "0x4D,0x5A", "", "", "", "", false, "", "", "Programs", "", "", "pe"},
    {"mach", "0xCF,0xFA,0xED,0xFE", "", "", "", "", false, "", "", "Programs", "", "", "mach"},
    {"mach", "0xCE,0xFA,0xED,0xFE", "", "", "", "", false, "", "", "Programs", "", "", "mach"},
    {"mach", "0xFE,0xED,0xFA,0xCF", "", "", "", "", false, "", "", "Programs", "", "", "mach"},
    {"mach", "0xFE,0xED,0xFA,0xCE", "", "", "", "", false, "", "", "Programs", "", "", "mach"},
    {"mach", "0xCA,0xFE,0xBA,0xBE,0x00,0x00,0x00", "", "", "", "", false, "", "", "Programs", "", "", "mach"},
    {"dex", "0x64,0x65,0x78,0x0A,0x30,0x33", "", "", "", "", false, "", "", "Programs", "", "", "dex"},
    {"regf", "0x72,0x65,0x67,0x66", "", "", "", "", false, "", "", "System", "", "", "regf"},
    {"evtx", "0x45,0x6C,0x66,0x46,0x69,0x6C,0x65,0x00", "", "", "", "", false, "", "", "System", "", "", "evtx"},
    {"lnk", "0x4C,0x00,0x00,0x00,0x01,0x14,0x02,0x00", "", "", "", "", false, "", "", "System", "", "", "lnk"},
    {"pcap", "0xD4,0xC3,0xB2,0xA1,0x02,0x00", "", "", "", "", false, "", "", "System", "", "", "pcap"},
    {"pcap", "0xA1,0xB2,0xC3,0xD4,0x00,0x02", "", "", "", "", false, "", "", "System", "", "", "pcap"},
    {"pcap", "0x4D,0x3C,0xB2,0xA1,0x02,0x00", "", "", "", "", false, "", "", "System", "", "", "pcap"},
    {"pcng", "0x0A,0x0D,0x0D,0x0A", "", "", "", "", false, "", "", "System", "", "", "pcng"},
    {"blnd", "0x42,0x4C,0x45,0x4E,0x44,0x45,0x52", "", "", "", "", false, "", "", "System", "", "", "blnd"},
    {"ttf", "0x00,0x01,0x00,0x00,0x00", "", "", "", "", false, "", "", "Fonts", "", "", "font"},
    {"otf", "0x4F,0x54,0x54,0x4F,0x00", "", "", "", "", false, "", "", "Fonts", "", "", "font"},
    {"woff", "0x77,0x4F,0x46,0x46", "", "", "", "", false, "", "", "Fonts", "", "", "woff"},
    {"woff", "0x77,0x4F,0x46,0x32", "", "", "", "", false, "", "", "Fonts", "", "", "woff"},
}};

}  // namespace

// The span views a static array, so it stays valid for the whole run and can be kept by the
// caller. Rows come in table order.
std::span<const SignatureFields> defaultSignatureTable() {
    return kDefaultTable;
}

// Creates or opens the output through FileHandle::createWrite. If that fails, its error is
// returned unchanged and no row is written.
Status writeSignatureTable(std::span<const SignatureFields> table, const std::string& path) {
    auto file = FileHandle::createWrite(path);
    if (!file) return file.error();
    // Rows are written in table order, each through saveSignatureRecord, the same record writer
    // the editor uses. Writing stops at the first row that fails, and the rows already written
    // stay in the file.
    for (size_t i = 0; i < table.size(); ++i) {
        auto saved = saveSignatureRecord(table[i], file.value());
        if (!saved) {
            // The message gives the zero-based row index and the row's extension, for example "row
            // 3 (tif): " followed by the writer's own message, so a bad row in a hand-written
            // table file can be found.
            return corruptError("row " + std::to_string(i) + " (" + table[i].extension +
                                "): " + saved.error().message);
        }
    }
    // An empty Status means every row was written.
    return {};
}

}  // namespace prendle::raw
