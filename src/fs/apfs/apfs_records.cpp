/*
 * Decodes the key and value bytes of APFS file-system tree records into the structs declared in
 * apfs_records.h. Each decoder reads little-endian fields through ByteReader and checks ok() after
 * a run of reads, so a single test covers a short key or value; failures return corruptError
 * naming the sizes seen. Inodes have a 92-byte fixed part followed by extended fields, which
 * forEachField walks. Names come back as string_views into the caller's bytes, so those bytes must
 * outlive the decoded record.
 */
#include "fs/apfs/apfs_records.h"

#include "common/byte_reader.h"

namespace prendle::apfs {

namespace {

// The top four bits of a key's first 8 bytes are the record type and this mask keeps the other 60
// as the object id; for example 0x3000000000000010 gives type 3 (inode) and oid 0x10.
constexpr uint64_t kIdMask = 0x0fffffffffffffffULL;
constexpr size_t kInodeFixedBytes = 92;
constexpr size_t kDirEntryFixedBytes = 18;
constexpr uint8_t kFieldName = 4;
constexpr uint8_t kFieldStream = 8;

// A name stored with its terminating zero: the bytes before the first zero.
std::string_view nameBytes(std::span<const uint8_t> bytes) {
    // With no zero in the span, the whole span is the name; an empty span gives an empty view.
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0) ++length;
    return {reinterpret_cast<const char*>(bytes.data()), length};
}

// Calls onField(type, data) for each extended field of a blob; false when the blob is damaged.
template <class OnField>
bool forEachField(std::span<const uint8_t> blob, OnField onField) {
    if (blob.empty()) return true;
    ByteReader reader(blob);
    const uint16_t count = reader.le16();
    reader.le16();  // the bytes of data in use
    // ok() is tested first, so blob.size() - 4 cannot wrap for a blob under 4 bytes; each field
    // header takes 4 bytes after the 4-byte blob header, so a larger count cannot fit.
    if (!reader.ok() || count > (blob.size() - 4) / 4) return false;
    // Field data starts after all the headers: with 2 fields, the first field's data is at byte
    // 12.
    size_t dataAt = 4 + size_t{count} * 4;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t type = reader.u8();
        reader.u8();
        const uint16_t size = reader.le16();
        // A field whose data runs past the blob ends the walk as damage, though the fields before
        // it have already been passed to onField.
        if (dataAt + size > blob.size()) return false;
        onField(type, blob.subspan(dataAt, size));
        // Each field's data is padded to 8 bytes: a 13-byte field moves dataAt on by 16.
        dataAt += (size_t{size} + 7) & ~size_t{7};
    }
    return reader.ok();
}

}  // namespace

std::optional<RecordKey> decodeRecordKey(std::span<const uint8_t> key) {
    if (key.size() < 8) return std::nullopt;
    ByteReader reader(key);
    const uint64_t raw = reader.le64();
    return RecordKey{raw & kIdMask, static_cast<uint8_t>(raw >> 60)};
}

Result<InodeRecord> decodeInode(std::span<const uint8_t> value) {
    ByteReader reader(value);
    InodeRecord inode;
    inode.parent = reader.le64();
    inode.privateId = reader.le64();
    inode.created = reader.le64();
    inode.modified = reader.le64();
    inode.changed = reader.le64();
    inode.accessed = reader.le64();
    inode.internalFlags = reader.le64();
    inode.links = static_cast<int32_t>(reader.le32());
    reader.skip(8);  // protection class, write generation
    inode.bsdFlags = reader.le32();
    inode.owner = reader.le32();
    inode.group = reader.le32();
    inode.mode = reader.le16();
    reader.skip(2);
    inode.uncompressedSize = reader.le64();
    // The fixed reads total 92 bytes, so any value shorter than kInodeFixedBytes fails here.
    if (!reader.ok())
        return corruptError("inode record of " + std::to_string(value.size()) + " bytes, need " +
                            std::to_string(kInodeFixedBytes));
    bool streamDamaged = false;
    // A later NAME or stream field overwrites an earlier one of the same type.
    const bool fieldsOk = forEachField(value.subspan(kInodeFixedBytes), [&](uint8_t type, auto data) {
        if (type == kFieldName) {
            inode.name = nameBytes(data);
        } else if (type == kFieldStream) {
            ByteReader stream(data);
            inode.size = stream.le64();
            inode.allocated = stream.le64();
            // hasStream is set only when both 8-byte sizes were present; a short stream field
            // makes the whole inode corrupt.
            inode.hasStream = stream.ok();
            streamDamaged = !stream.ok();
        }
    });
    if (!fieldsOk || streamDamaged) return corruptError("inode record: damaged extended fields");
    return inode;
}

Result<DirEntryRecord> decodeDirEntry(std::span<const uint8_t> key,
                                      std::span<const uint8_t> value) {
    const auto header = decodeRecordKey(key);
    if (!header || key.size() < 10) return corruptError("directory record: short key");
    DirEntryRecord entry;
    entry.parent = header->oid;
    ByteReader reader(key);
    reader.seek(8);
    // Hashed keys keep the length in the low 10 bits of a 32-bit field, plain ones in 16 bits.
    const uint32_t hashed = reader.le32();
    size_t nameAt = 0, nameLength = 0;
    // The hashed layout is tried first: a 17-byte key whose low 10 bits say 5 is hashed, with the
    // name at byte 12. A key of 10 or 11 bytes fails ok() here and can only match the plain
    // layout.
    if (reader.ok() && 12 + (hashed & 0x3ff) == key.size()) {
        nameAt = 12;
        nameLength = hashed & 0x3ff;
    } else if (10 + size_t{static_cast<uint16_t>(hashed)} == key.size()) {
        nameAt = 10;
        nameLength = static_cast<uint16_t>(hashed);
    } else {
        return corruptError("directory record: name length does not match its key");
    }
    // The name stops at its first zero, so the stored terminator is dropped.
    entry.name = nameBytes(key.subspan(nameAt, nameLength));
    ByteReader val(value);
    entry.fileId = val.le64();
    entry.dateAdded = val.le64();
    // Only the low four bits of the 16-bit flags carry the entry type.
    entry.type = static_cast<uint8_t>(val.le16() & 0xF);
    if (!val.ok())
        return corruptError("directory record: value of " + std::to_string(value.size()) +
                            " bytes, need " + std::to_string(kDirEntryFixedBytes));
    if (entry.name.empty()) return corruptError("directory record: empty name");
    return entry;
}

Result<XattrRecord> decodeXattr(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    const auto header = decodeRecordKey(key);
    if (!header || key.size() < 10) return corruptError("extended attribute: short key");
    XattrRecord xattr;
    xattr.oid = header->oid;
    ByteReader reader(key);
    reader.seek(8);
    const uint16_t nameLength = reader.le16();
    // The 16-bit name length counts from byte 10 and must fit inside the key.
    if (10 + size_t{nameLength} > key.size())
        return corruptError("extended attribute: name runs past its key");
    xattr.name = nameBytes(key.subspan(10, nameLength));
    ByteReader val(value);
    xattr.flags = val.le16();
    const uint16_t dataLength = val.le16();
    // A dataLength past the end of the value makes ok() false below.
    const auto data = val.bytes(dataLength);
    if (!val.ok()) return corruptError("extended attribute: data runs past its record");
    // Without the stream flag the bytes are kept as embedded data, whatever the other flags say.
    if ((xattr.flags & kXattrStream) != 0) {
        ByteReader stream(data);
        xattr.streamId = stream.le64();
        xattr.streamSize = stream.le64();
        if (!stream.ok()) return corruptError("extended attribute: short stream record");
    } else {
        xattr.embedded = data;
    }
    return xattr;
}

Result<FileExtentRecord> decodeFileExtent(std::span<const uint8_t> key,
                                          std::span<const uint8_t> value) {
    const auto header = decodeRecordKey(key);
    ByteReader reader(key);
    reader.seek(8);
    FileExtentRecord extent;
    extent.logical = reader.le64();
    ByteReader val(value);
    // The top byte of the first value word holds flags; the low 56 bits are the length.
    extent.length = val.le64() & 0x00ffffffffffffffULL;
    extent.block = val.le64();
    extent.cryptoId = val.le64();
    // The key header is checked after all the reads, so a short key, logical field or value gives
    // the same error.
    if (!header || !reader.ok() || !val.ok()) return corruptError("file extent: short record");
    extent.streamId = header->oid;
    return extent;
}

Result<FileExtentRecord> decodeFextRecord(std::span<const uint8_t> key,
                                          std::span<const uint8_t> value) {
    // Sealed-volume keys carry no type bits, so the whole first word is the stream id.
    ByteReader reader(key);
    FileExtentRecord extent;
    extent.streamId = reader.le64();
    extent.logical = reader.le64();
    ByteReader val(value);
    extent.length = val.le64() & 0x00ffffffffffffffULL;
    extent.block = val.le64();
    if (!reader.ok() || !val.ok()) return corruptError("sealed file extent: short record");
    return extent;
}

Result<SnapshotRecord> decodeSnapshot(std::span<const uint8_t> key,
                                      std::span<const uint8_t> value) {
    const auto header = decodeRecordKey(key);
    // Only snapshot-metadata records are accepted; any other type is reported as corrupt.
    if (!header || header->type != kRecordSnapMetadata)
        return corruptError("snapshot record: not snapshot metadata");
    SnapshotRecord snapshot;
    snapshot.xid = header->oid;
    ByteReader val(value);
    val.skip(8);  // its extent-reference tree
    snapshot.superblockAddress = val.le64();
    snapshot.created = val.le64();
    val.skip(8 + 8 + 4 + 4);  // change time, inode number, tree type, flags
    const uint16_t nameLength = val.le16();
    const auto name = val.bytes(nameLength);
    if (!val.ok()) return corruptError("snapshot record: runs past its value");
    snapshot.name = nameBytes(name);
    return snapshot;
}

}  // namespace prendle::apfs
