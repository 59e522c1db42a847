#!/bin/sh
# Seeds for the APFS targets from a container (the macOS sample by default): each non-zero
# block as an object seed, and the container's non-zero blocks as one container seed.
# Usage: make_apfs_seeds.sh [CONTAINER.raw.xz]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=${1:-$here/../tests/fixtures/apfs/macos-apfs.raw.xz}
python3 - "$source" "$here/corpus" <<'PY'
import lzma, os, sys
data = lzma.open(sys.argv[1]).read()
corpus = sys.argv[2]
name = os.path.basename(sys.argv[1]).split(".")[0]
blocks = [i for i in range(len(data) // 4096) if any(data[i * 4096:(i + 1) * 4096])]
packed = b"".join(i.to_bytes(2, "little") + data[i * 4096:(i + 1) * 4096] for i in blocks if i < 65536)
open(os.path.join(corpus, "apfs_container", name), "wb").write(packed)
for i in blocks:
    block = data[i * 4096:(i + 1) * 4096]
    kind = int.from_bytes(block[24:26], "little")
    if kind in (1, 2, 3, 0xb, 0xd):
        open(os.path.join(corpus, "apfs_object", f"{name}-{i}"), "wb").write(block)
PY
