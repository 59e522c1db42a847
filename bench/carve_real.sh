#!/usr/bin/env bash
# Carving a volume of real files made by real tools, beside PhotoRec and foremost: ImageMagick
# JPEGs with EXIF thumbnails (exiftool) and progressive ones, ghostscript PDFs (some
# linearized by qpdf), DOCX/XLSX (python3-docx, openpyxl), ODT and DOC (LibreOffice), ffmpeg
# MP4s, sox WAVs, lame MP3s, FLAC, Ogg, SQLite databases, executables of the system and
# archives (zip, gzip, bzip2, xz, 7z, tar). Files lie at sector starts with random bytes
# between them; some JPEGs are split by 16 KiB of another file, some files are cut short.
# Prints per type: files planted whole, byte-identical files each tool brought back, false
# hits (outputs matching no planted file) and output bytes, then wall times and the
# machine's load around the runs.
# Usage: bench/carve_real.sh [SIZE_MIB] [RUNS]   (installs its tools with apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-1}
export PATH=/usr/bin:/bin:$PATH
need=(imagemagick libimage-exiftool-perl ghostscript qpdf ffmpeg sox lame flac vorbis-tools
      sqlite3 zip p7zip-full python3-docx python3-openpyxl libreoffice-writer-nogui testdisk
      foremost time)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
if [ -z "${PRENDLE_CLI:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
fi
work=${BENCH_DATA:-build/bench}/carve_real
mkdir -p "$work"
image=$work/volume.img

if [ ! -f "$image" ]; then
    files=$work/files
    rm -rf "$files"; mkdir -p "$files"
    (
    cd "$files"
    for i in $(seq 1 60); do
        convert -seed $i -size 1600x1200 plasma: -quality 90 jpg_$i.jpg
        convert jpg_$i.jpg -resize 160x120 t.jpg
        exiftool -q -overwrite_original "-ThumbnailImage<=t.jpg" "-DateTimeOriginal=2020:01:0$((i % 9 + 1)) 12:00:00" jpg_$i.jpg
    done
    for i in $(seq 1 30); do convert -seed $((100 + i)) -size 1200x900 plasma: -interlace Plane -quality 85 prog_$i.jpg; done
    for i in $(seq 1 20); do convert -seed $((200 + i)) -size 640x480 plasma: png_$i.png; done
    for i in $(seq 1 10); do
        frames=(); for k in 0 1 2 3; do convert -seed $((300 + 4 * i + k)) -size 200x150 plasma: f$k.gif; done
        convert -delay 10 -loop 0 f0.gif f1.gif f2.gif f3.gif gif_$i.gif
    done
    for i in $(seq 1 20); do
        { echo '%!PS'; echo '/Helvetica findfont 14 scalefont setfont';
          for p in $(seq 1 $((i % 5 + 1))); do for l in $(seq 1 40); do echo "72 $((760 - 18 * l)) moveto (Page $p line $l of document $i) show"; done; echo showpage; done; } > d.ps
        gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=pdf_$i.pdf d.ps
        [ $((i % 2)) -eq 0 ] && qpdf --linearize pdf_$i.pdf lin.pdf && mv lin.pdf pdf_$i.pdf
    done
    python3 - <<'PY'
import docx, openpyxl
for i in range(1, 16):
    d = docx.Document(); d.core_properties.title = "Report %d" % i
    for k in range(50 * i): d.add_paragraph("Paragraph %d of report %d" % (k, i))
    d.save("docx_%d.docx" % i)
    w = openpyxl.Workbook(); s = w.active
    for r in range(1, 40 * i): s.cell(row=r, column=1, value=r * i)
    w.save("xlsx_%d.xlsx" % i)
PY
    for i in $(seq 1 10); do seq 1 $((i * 500)) > n$i.txt; done
    soffice --headless --convert-to odt n*.txt >/dev/null 2>&1 || true
    soffice --headless --convert-to doc n*.txt >/dev/null 2>&1 || true
    for i in $(seq 1 10); do
        ffmpeg -loglevel error -f lavfi -i testsrc=duration=$((i + 2)):size=320x240:rate=25 -pix_fmt yuv420p -c:v libx264 -preset veryfast mp4_$i.mp4
        sox -n -r 44100 -c 2 -b 16 -e signed-integer wav_$i.wav synth $((i + 1)) sine $((200 + 50 * i))
        lame --quiet -b 128 wav_$i.wav mp3_$i.mp3
        flac --silent -o flac_$i.flac wav_$i.wav
        oggenc --quiet -o ogg_$i.ogg wav_$i.wav
        sqlite3 db_$i.sqlite "create table t(a,b); with recursive c(x) as (select 1 union all select x+1 from c where x<$((i * 2000))) insert into t select x, hex(randomblob(20)) from c;"
    done
    n=0; for f in /usr/bin/*; do [ -f "$f" ] && [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        n=$((n + 1)); cp "$f" elf_$n.bin; [ $n -ge 20 ] && break; done
    for i in $(seq 1 5); do
        seq 1 $((i * 20000)) > s.txt
        zip -q -9 zip_$i.zip s.txt; gzip -9 -c s.txt > gz_$i.gz; bzip2 -9 -c s.txt > bz2_$i.bz2
        xz -c s.txt > xz_$i.xz; 7z a -bd -bso0 7z_$i.7z s.txt >/dev/null; tar -cf tar_$i.tar s.txt
        rm -f s.txt
    done
    rm -f t.jpg f?.gif d.ps n*.txt
    )
    python3 - "$files" "$image" "$size_mib" <<'PY'
import hashlib, json, os, random, sys
folder, image, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(32)
names = sorted(os.listdir(folder)); rng.shuffle(names)
out = bytearray(); planted = []
def pad():
    out.extend(b"\0" * ((-len(out)) % 512))
for index, name in enumerate(names):
    data = open(os.path.join(folder, name), "rb").read()
    kind = name.rsplit(".", 1)[1]
    out.extend(os.urandom(512 * rng.randint(1, 8)))
    start = len(out)
    if kind == "jpg" and index % 7 == 0 and len(data) > 65536:
        # Split by 16 KiB of another file at a 4 KiB border.
        cut = (len(data) // 2) // 4096 * 4096
        out.extend(data[:cut]); out.extend(os.urandom(16384)); out.extend(data[cut:])
        planted.append({"name": name, "type": kind, "sha256": hashlib.sha256(data).hexdigest(), "whole": True, "split": True})
    elif index % 11 == 5:
        out.extend(data[: len(data) * 6 // 10])
        planted.append({"name": name, "type": kind, "whole": False})
    else:
        out.extend(data)
        planted.append({"name": name, "type": kind, "sha256": hashlib.sha256(data).hexdigest(), "whole": True})
    pad()
size = size_mib << 20
assert len(out) < size, "the files do not fit"
out.extend(b"\0" * (size - len(out)))
open(image, "wb").write(out)
json.dump(planted, open(image + ".json", "w"), indent=1)
PY
fi

cat "$image" > /dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rm -rf "$work/out"; mkdir -p "$work/out"
# "WALL CPU" seconds of a command (CPU: user + system of it and its children).
time_of() {
    local out; out=$(mktemp)
    /usr/bin/time -o "$out" -f "%e %U %S" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$out" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }'; rm -f "$out"
}
# The run of least wall time: "WALL CPU".
best() { local best=""; for r in $(seq 1 "$runs"); do rm -rf "$2"; local t; t=$(eval "$1"); [ -z "$best" ] || [ "$(echo "${t% *} < ${best% *}" | bc)" = 1 ] && best=$t; done; echo "$best"; }
p_time=$(best "time_of $cli carve $image --out $work/out/prendle" "$work/out/prendle")
# PhotoRec writes into an existing folder, and its log into the folder it runs in.
r_time=$(best "mkdir -p $work/out/photorec; cd $work && time_of photorec /log /d out/photorec/r /cmd volume.img partition_none,options,keep_corrupted_file,fileopt,everything,enable,wholespace,search" "$work/out/photorec")
mkdir -p "$work/out/foremost_conf"
f_time=$(best "time_of foremost -Q -i $image -o $work/out/foremost" "$work/out/foremost")
python3 - "$image.json" "$work/out" "$p_time" "$r_time" "$f_time" <<'PY'
import hashlib, json, os, sys, collections
planted = json.load(open(sys.argv[1])); out = sys.argv[2]
measured = dict(zip(["prendle", "photorec", "foremost"], (a.split() for a in sys.argv[3:6])))
times = {t: m[0] for t, m in measured.items()}
want = collections.defaultdict(set)
for p in planted:
    if p["whole"]: want[p["type"]].add(p["sha256"])
every = {h for s in want.values() for h in s}
print("| type | planted whole | prendle | photorec | foremost |")
print("|---|---|---|---|---|")
found = {}; false = {}; size = {}
for tool in times:
    hashes = set(); wrong = 0; total = 0
    for root, _, files in os.walk(os.path.join(out, tool)):
        for f in files:
            if f.endswith((".dfxml", ".xml", ".log")) or f == "audit.txt": continue
            data = open(os.path.join(root, f), "rb").read(); total += len(data)
            h = hashlib.sha256(data).hexdigest()
            if h in every: hashes.add(h)
            else: wrong += 1
    found[tool] = hashes; false[tool] = wrong; size[tool] = total
for kind in sorted(want):
    print("| %s | %d | %s |" % (kind, len(want[kind]), " | ".join(str(len(want[kind] & found[t])) for t in times)))
print("| all | %d | %s |" % (len(every), " | ".join(str(len(found[t])) for t in times)))
print("| false hits | | %s |" % " | ".join(str(false[t]) for t in times))
print("| output MB | %.1f | %s |" % (sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(os.path.join(os.path.dirname(sys.argv[1]), "files")) for f in fs) / 1e6,
      " | ".join("%.1f" % (size[t] / 1e6) for t in times)))
print("| wall seconds | | %s |" % " | ".join("%.2f" % float(times[t]) for t in times))
print("| CPU seconds (that run) | | %s |" % " | ".join("%.2f" % float(measured[t][1]) for t in times))
PY
echo "load average (1, 5, 15 min) before the runs: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
