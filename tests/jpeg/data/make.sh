#!/usr/bin/env bash
# Regenerates the JPEG files of the decoder tests from real photographs.
#
# Sources: sample photographs of Debian's opencv-doc package (examples/data,
# BSD-3-Clause), as stored in ../shared/data/faces (see its README).  Each is
# decoded to PPM, cut and shrunk here, and encoded with the reference
# encoder's command-line tool (cjpeg) in every variant the tests need.  The
# outputs are committed; the tests never run this script.
#
#   tests/jpeg/data/make.sh [shared-data-dir]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
shared=${1:-$here/../../../../shared/data/faces}
photos=$shared/negatives/opencv_doc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$here"

# crop SRC.ppm DST.ppm LEFT TOP WIDTH HEIGHT [SHRINK]: a rectangle of a P6
# picture, optionally reduced by an integer factor with box means.
crop() {
  python3 - "$@" <<'EOF'
import sys
src, dst, left, top, w, h = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
shrink = int(sys.argv[7]) if len(sys.argv) > 7 else 1
data = open(src, 'rb').read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    end = pos
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[pos:end])
    pos = end
pos += 1
width, height = int(fields[1]), int(fields[2])
pixels = data[pos:]
out = bytearray()
for y in range(h):
    for x in range(w):
        for c in range(3):
            total = 0
            for j in range(shrink):
                for i in range(shrink):
                    sx, sy = left + x * shrink + i, top + y * shrink + j
                    total += pixels[(sy * width + sx) * 3 + c]
            out.append((total + shrink * shrink // 2) // (shrink * shrink))
open(dst, 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(out))
EOF
}

djpeg -pnm "$photos/fruits.jpg" > "$work/fruits.ppm"      # 512 x 480
djpeg -pnm "$photos/baboon.jpg" > "$work/baboon.ppm"      # 512 x 512
djpeg -pnm "$photos/building.jpg" > "$work/building.ppm"  # 868 x 600

crop "$work/fruits.ppm" "$work/main.ppm" 60 100 97 61 2       # 97 x 61
crop "$work/baboon.ppm" "$work/large.ppm" 64 64 192 128 2      # 192 x 128
crop "$work/building.ppm" "$work/w40.ppm" 300 200 40 24 2     # 40 x 24
crop "$work/building.ppm" "$work/w72.ppm" 100 100 72 35       # 72 x 35
crop "$work/fruits.ppm" "$work/tiny.ppm" 250 250 17 9         # 17 x 9
crop "$work/fruits.ppm" "$work/dot.ppm" 300 300 1 1           # 1 x 1

enc() {  # enc OUT SRC OPTIONS...
  local out=$1 src=$2
  shift 2
  cjpeg "$@" -outfile "$out" "$work/$src.ppm"
}

# Every sampling, baseline.
for s in 1x1 2x1 1x2 2x2 4x1 1x4; do
  enc "s${s/x/}.jpg" main -quality 90 -sample "$s"
done
enc grey.jpg main -quality 90 -grayscale
enc large.jpg large -quality 92 -sample 2x2 -optimize

# Progressive, with and without restarts.
for s in 1x1 2x1 1x2 2x2; do
  enc "prog_s${s/x/}.jpg" main -quality 90 -sample "$s" -progressive
done
enc prog_grey.jpg main -quality 90 -grayscale -progressive
enc prog_restart_rows.jpg main -quality 90 -sample 2x2 -progressive -restart 1
enc prog_restart_blocks.jpg main -quality 90 -sample 2x2 -progressive -restart 1B
enc prog_large.jpg large -quality 92 -sample 2x2 -progressive

# A DC refinement as the last scan, after every band is complete.
cat > "$work/dc_last.txt" <<'EOF'
0,1,2: 0-0, 0, 1;
0: 1-63, 0, 0;
1: 1-63, 0, 0;
2: 1-63, 0, 0;
0,1,2: 0-0, 1, 0;
EOF
enc prog_dc_last.jpg main -quality 90 -sample 2x2 -scans "$work/dc_last.txt"

# Chroma with two block rows per MCU, which the progressive picture carries
# in scans of their own.
enc s22c12.jpg main -quality 90 -sample 2x2,1x2,1x2
enc prog_s22c12.jpg main -quality 90 -sample 2x2,1x2,1x2 -progressive

# Restart intervals in interleaved baseline pictures.
enc restart_rows.jpg main -quality 90 -sample 2x2 -restart 1
enc restart_blocks.jpg main -quality 90 -sample 2x2 -restart 1B
enc restart_5_s21.jpg main -quality 90 -sample 2x1 -restart 5B

# Sequential pictures with one scan per component.
printf '0;\n1;\n2;\n' > "$work/separate.txt"
for s in 1x1 2x1 1x2 2x2; do
  enc "scans_s${s/x/}.jpg" main -quality 90 -sample "$s" -scans "$work/separate.txt"
done
enc scans_restart.jpg main -quality 90 -sample 2x2 -scans "$work/separate.txt" -restart 3B

# Quality 1: quantisation values above 255 need 16-bit tables.
enc q1.jpg main -quality 1 -sample 2x2

# Odd sizes and widths of 8 mod 16.
enc size_1x1.jpg dot -quality 90 -sample 2x2
enc size_1x1_grey.jpg dot -quality 90 -grayscale
enc size_17x9.jpg tiny -quality 90 -sample 2x2
enc size_17x9_s11.jpg tiny -quality 90 -sample 1x1
enc size_17x9_prog.jpg tiny -quality 90 -sample 2x2 -progressive
enc size_40x24.jpg w40 -quality 90 -sample 2x2
enc size_72x35.jpg w72 -quality 90 -sample 2x1
enc size_72x35_prog.jpg w72 -quality 90 -sample 2x2 -progressive

# Pictures the decoder refuses: arithmetic coding, RGB component ids, a
# four-component (CMYK) frame and a 12-bit frame.  The last two are made by
# editing the frame header of a baseline file.
enc refuse_arith.jpg main -quality 90 -arithmetic
enc refuse_rgb.jpg main -quality 90 -rgb
python3 - <<'EOF'
data = bytearray(open('s11.jpg', 'rb').read())
sof = data.index(b'\xff\xc0')
# 12-bit samples: the precision byte follows the segment length.
twelve = bytearray(data)
twelve[sof + 4] = 12
open('refuse_12bit.jpg', 'wb').write(twelve)
# CMYK: a fourth component (id 4) added to the frame header.
length = (data[sof + 2] << 8) | data[sof + 3]
header = data[sof + 2:sof + 2 + length]
count = header[7]
components = header[8:8 + 3 * count] + bytes([4, 0x11, 0])
frame = bytes(header[2:7]) + bytes([count + 1]) + bytes(components)
segment = b'\xff\xc0' + (len(frame) + 2).to_bytes(2, 'big') + frame
open('refuse_cmyk.jpg', 'wb').write(bytes(data[:sof]) + segment + bytes(data[sof + 2 + length:]))
EOF

# Wide, short progressive pictures for the buffer-size sweep: each component
# with two block rows per MCU is refined in scans of its own, which needs a
# row history as wide as the picture.  Smooth synthetic content keeps them
# small.
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
def ppm(name, w, h):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(((x >> 8) & 255, (128 + y * 4) & 255, (255 - (x >> 7)) & 255))
    open(f'{work}/{name}.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(out))
ppm('wide20000', 20000, 16)
ppm('wide65500', 65500, 8)
ppm('wide60000', 60000, 16)
EOF
enc wide_prog_s12.jpg wide20000 -quality 60 -sample 1x2 -progressive
enc wide_prog_v2.jpg wide65500 -quality 60 -sample 1x2,1x2,1x2 -progressive
enc wide_prog_s22.jpg wide60000 -quality 60 -sample 2x2 -progressive

ls -l ./*.jpg
