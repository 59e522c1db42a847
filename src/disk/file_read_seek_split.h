// A raw disk image cut into pieces (disk.001, disk.002 ... or disk.000 ..., or disk.aa,
// disk.ab ... as split(1) names them): the pieces, found from the first by their names,
// read end to end as one disk. Tests compare with cat of the pieces.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"

namespace prendle {

// The name of the piece `index` places after `path` in its series (index 0: path itself);
// empty when the name has no piece numbering or the series ends before.
std::string splitPieceName(const std::string& path, uint64_t index);
// The first piece of the series `path` belongs to: .000 when it exists, else .001; .aa.
std::string splitFirstPiece(const std::string& path);
// Raw pieces carry no signature: a name that numbers pieces, with a second piece beside it.
bool looksLikeSplitImage(const std::string& path);

}  // namespace prendle

class FileReadSeekSplit : public readWriteInterface {
public:
    bool open(const std::string& fileName) override;
    prendle::ContainerInfo info() const override;

    size_t pieceCount() const { return pieces_.size(); }
    const std::string& pieceName(size_t index) const { return pieces_[index].path; }

protected:
    prendle::Result<prendle::StoredRun> mapRun(uint64_t diskPosition,
                                               uint64_t maxLength) const override;
    bool readDecoded(const prendle::StoredRun& run, uint64_t diskPosition,
                     std::span<uint8_t> out) const override;

private:
    struct Piece {
        std::string path;
        uint64_t start = 0;
        uint64_t length = 0;
    };
    prendle::Result<std::shared_ptr<prendle::FileHandle>> pieceFile(size_t index) const;

    std::vector<Piece> pieces_;
    std::vector<std::string> warnings_;
    // Pieces stay open while they are used; a disk of thousands of pieces would exhaust the
    // descriptors if all were opened at once.
    mutable std::mutex filesMutex_;
    mutable std::list<std::pair<size_t, std::shared_ptr<prendle::FileHandle>>> openFiles_;
};
