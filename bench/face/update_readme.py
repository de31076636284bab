#!/usr/bin/env python3
"""Writes the detection table into the README's section "Detection quality".

usage: update_readme.py README.md TABLE.md

The generated part of the section (from the "## Detection quality" heading
to the table's closing line, or to the next "## " heading when there is no
such line) is replaced, or appended when the README has none; the prose
written after the table and the rest of the README stay as they are.
"""
import sys

HEADING = "## Detection quality"
INTRO = """\
Face detection on the `val` split of the labelled face data (faces binned by
yaw: the pose teacher's yaw, else 120 degrees x the landmark proxy; and by
head tilt: the angle of the line between the eye centres of the teachers'
68 points), at the group-photo engine's settings (minimum face size short
side / 20); a face is found when a box overlaps it by IoU >= 0.4 after the
detector's fixed box mapping (one to one); time per 1920 x 1080 frame on one
thread.  Made by `KESTRILON_UPDATE_README=1 bash bench/face/run.sh`;
`FaceEval` (tools/eval) measures the finder alone.
"""


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    readme_path, table_path = sys.argv[1], sys.argv[2]
    with open(table_path, encoding="utf-8") as f:
        table = f.read().strip() + "\n"
    with open(readme_path, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    section = [HEADING + "\n", "\n", INTRO, "\n", table]
    closing = table.splitlines()[-1].split(" ", 4)[:4]
    start = next((i for i, l in enumerate(lines) if l.rstrip() == HEADING), None)
    if start is None:
        if lines and lines[-1].strip():
            lines.append("\n")
        lines += section
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
        generated_end = next(
            (i + 1 for i in range(start + 1, end) if lines[i].split(" ", 4)[:4] == closing), None)
        if generated_end is not None:
            tail = lines[generated_end:]
        else:
            tail = ["\n"] + lines[end:] if end < len(lines) else []
        lines = lines[:start] + section + tail
    with open(readme_path, "w", encoding="utf-8") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
