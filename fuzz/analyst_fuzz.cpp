/*
 * Runs the analyst outputs over one fuzzed parse and aborts, which the fuzzer reports as a crash,
 * wherever a result breaks its shape. A tree walk writes each entry's bodyfile line and CSV row,
 * checks the bodyfile line, and keeps the first 16 non-folders it meets. Those files are laid out,
 * opened, read at edge offsets and hashed. Last, a mount tree over the volume is built and every
 * node's name is checked.
 */
#include "analyst_fuzz.h"

#include <cstdlib>

#include "fs/common/entry_reader.h"
#include "analyst/listing.h"
#include "fs/common/tree_walk.h"
#include "mount/mount_tree.h"

namespace prendle::fuzz {

void fuzzAnalystOutputs(fs::FileSystem& fileSystem) {
    fs::EntryReader reader(fileSystem, false);
    std::string out;
    std::vector<fs::EntryId> files;
    const analyst::HashChoice all{true, true, true};
    fs::walkTree(fileSystem, fs::kNoEntry, "",
                 [&](fs::EntryId id, const std::string& path, fs::EntryId) {
                     out.clear();
                     analyst::appendBodyfileLine(out, fileSystem, id, path, "");
                     analyst::appendCsvRow(out, fileSystem, id, path, all, nullptr);
                     // A bodyfile line is one line of eleven fields whatever the names hold.
                     size_t bars = 0, breaks = 0;
                     // With no newline, npos + 1 wraps to 0, the substring is empty, bars stays 0,
                     // and the check aborts.
                     for (char c : out.substr(0, out.find('\n') + 1)) {
                         bars += c == '|';
                         breaks += c == '\n';
                     }
                     if (bars != 10 || breaks != 1) std::abort();
                     const fs::EntryFacts facts = fileSystem.facts(id);
                     if (!facts.folder && files.size() < 16) files.push_back(id);
                     return true;
                 });
    for (fs::EntryId id : files) {
        (void)reader.layoutOf(id);
        auto opened = reader.open(id);
        if (!opened) continue;
        const fs::OpenEntry& entry = *opened.value();
        std::vector<uint8_t> buffer(4096);
        // Offsets are start, middle, 100 bytes before the end (0 when the file is smaller), the
        // end, and one past it. No read may exceed the buffer, and at or past the end it must
        // return 0 bytes.
        for (uint64_t at :
             {uint64_t{0}, entry.size() / 2, entry.size() - std::min<uint64_t>(entry.size(), 100),
              entry.size(), entry.size() + 1}) {
            auto read = entry.readAt(at, buffer);
            if (read && (read.value() > buffer.size() || (at >= entry.size() && read.value() != 0)))
                std::abort();
        }
    }
    Progress quiet;
    (void)analyst::hashFiles(reader, files, all, quiet, 1, 1 << 24);
    std::vector<mount::MountVolume> volumes(1);
    volumes[0].fileSystem = &fileSystem;
    const mount::MountTree tree(std::move(volumes));
    // Node 0 is skipped; each other node must be reachable by its name under its parent.
    for (uint64_t index = 1; index < tree.nodeCount(); ++index) {
        const mount::MountNode& node = tree.node(index);
        // Every name is one the kernel takes and finds again in its folder.
        if (node.name.empty() || node.name == "." || node.name == ".." ||
            node.name.find('/') != std::string::npos || node.name.size() > 255 ||
            tree.lookup(node.parent, node.name) != index)
            std::abort();
    }
}

}  // namespace prendle::fuzz
