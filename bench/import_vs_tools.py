#!/usr/bin/env python3
"""A library import of a folder of 12-megapixel photos by the built engine, beside the command-line
tools doing the comparable work on the same files, and the ratios of the two.

The engine (no face models, its file log at INFO as it ships) gets "createLibrary" on the folder
over its UI port, as the black boxes call it, and is timed until every photo has left the
detection queue: hashed (Tiger), its EXIF read, its rows written, decoded at full size and its
200-pixel thumbnail stored.  The tools do the same steps: `rhash --tiger` and `exiftool -fast2`
(date, orientation, size) once over the whole folder, then per photo `djpeg` (the whole photo at
full size, as the engine decodes it) | `pamscale -xyfit 200 200` (area averaging) | `cjpeg
-quality 85`.  Rounds alternate between the two; each engine round starts a fresh engine on a
fresh hard-linked copy of the photos.

    python3 bench/import_vs_tools.py [build dir, default build-bench] [photos, default 12]
                                     [rounds, default 3]

Several build dirs joined by commas (an older build beside a newer one, say) each run their
engine in every round, beside the same tools' round.

Prints, per round, wall and CPU seconds of each side, their ratios (tools / engine: above 1
the engine is faster) and the engine's peak resident memory, with the machine load.
Needs the built TDEngine, cjpeg, djpeg and wrjpgcom, rhash, exiftool and pamscale
(scripts/install-bench-deps.sh).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
from blackbox import Client, Folder, check, engine_home, log_text  # noqa: E402

WIDTH, HEIGHT = 4032, 3024


def photo_like_jpeg(jpeg, width=WIDTH, height=HEIGHT, quality=90):
    """A photo-like picture (gradients and grain) as a JPEG of `quality` at `jpeg`."""
    base = jpeg + ".ppm"
    row = bytes(((x * 255) // width + c * 40) & 255 for x in range(width) for c in range(3))
    grain = [bytes((v + (r & 15)) & 255 for v, r in zip(row, os.urandom(len(row))))
             for _ in range(61)]
    shift = [bytes((v + s) & 255 for v in range(256)) for s in range(256)]
    with open(base, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        for y in range(height):
            f.write(grain[y % 61].translate(shift[(y * 255) // height]))
    subprocess.run(["cjpeg", "-quality", str(quality), "-outfile", jpeg, base], check=True)
    os.remove(base)


def make_photos(folder, count):
    """`count` 12 MP JPEGs of one photo-like picture, each with a comment of its own so that
    each has a hash of its own."""
    jpeg = os.path.join(folder, "base.jpg")
    photo_like_jpeg(jpeg)
    photos = os.path.join(folder, "photos")
    os.makedirs(photos)
    for i in range(count):
        with open(os.path.join(photos, f"p{i:03}.jpg"), "wb") as out:
            subprocess.run(["wrjpgcom", "-comment", f"photo {i}", jpeg], stdout=out, check=True)
    os.remove(jpeg)
    return photos


def fresh_copy(photos, folder):
    """Hard links of the photos in a new folder (the library's data folder goes inside it)."""
    os.makedirs(folder)
    for name in os.listdir(photos):
        os.link(os.path.join(photos, name), os.path.join(folder, name))
    return folder


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s*(\d+)", f.read()).group(1)) / 1024


def engine_round(engine, root, photos, count, name):
    env, user_dir = engine_home(root, name)
    library = fresh_copy(photos, os.path.join(root, name + "-photos"))
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        first = process.stdout.readline().decode()
        check(first.startswith("port "), f"engine printed {first!r}")
        client = Client(int(first.split()[1]))
        log = Folder(user_dir)
        finished = re.compile(r"FaceDetection\[(\d+)\] finished")
        cpu0, t0 = cpu_seconds(process.pid), time.monotonic()
        check(client.call("createLibrary", {"BasePath": library}) == 0, "createLibrary")
        log.wait(lambda: len(set(finished.findall(log_text(user_dir)))) == count,
                 "every photo leaves the detection queue")
        wall, cpu = time.monotonic() - t0, cpu_seconds(process.pid) - cpu0
        peak = peak_mib(process.pid)
    finally:
        process.stdin.close()
        process.wait()
    return wall, cpu, peak


def tools_round(photos, root, name):
    out = os.path.join(root, name + "-thumbs")
    os.makedirs(out)
    names = sorted(n for n in os.listdir(photos) if n.endswith(".jpg"))
    thumbnails = ('for f in "$@"; do djpeg "$f" | pamscale -xyfit 200 200 | '
                  'cjpeg -quality 85 > "$0/$f" || exit 1; done')
    commands = [["rhash", "--tiger"] + names,
                ["exiftool", "-fast2", "-DateTimeOriginal", "-Orientation", "-ImageSize"] + names,
                ["bash", "-o", "pipefail", "-c", thumbnails, out] + names]
    before, t0 = os.times(), time.monotonic()
    for command in commands:
        subprocess.run(command, cwd=photos, stdout=subprocess.DEVNULL, check=True)
    wall, after = time.monotonic() - t0, os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system
                                                          - before.children_system)
    check(len(os.listdir(out)) == len(names), "a thumbnail per photo")
    return wall, cpu


def bench_folder(keep, prefix, program):
    """The folder a scale bench works in (`keep`, or a new temporary one) and its own copy of
    `program`, so that a rebuild meanwhile does not change the program between its runs."""
    root = keep or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(root, "engine"), exist_ok=True)
    return root, shutil.copy2(program, os.path.join(root, "engine", "TDEngine"))


def load():
    return open("/proc/loadavg").read().split()[:3]


def main():
    builds = (sys.argv[1] if len(sys.argv) > 1 else "build-bench").split(",")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    engines = [os.path.join(ROOT, build, "TDEngine", "TDEngine") for build in builds]
    for engine in engines:
        if not os.access(engine, os.X_OK):
            sys.exit(f"no {engine}: build the TDEngine target first")
    for tool in ("cjpeg", "djpeg", "wrjpgcom", "rhash", "exiftool", "pamscale"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed: scripts/install-bench-deps.sh")
    with tempfile.TemporaryDirectory(prefix="import_vs_tools_") as root:
        photos = make_photos(root, count)
        print(f"{count} photos of {WIDTH} x {HEIGHT}, load at start: {' '.join(load())}")
        for r in range(1, rounds + 1):
            measured = [engine_round(engine, root, photos, count, f"engine{r}-{e}")
                        for e, engine in enumerate(engines)]
            tw, tc = tools_round(photos, root, f"tools{r}")
            for build, (ew, ec, peak) in zip(builds, measured):
                print(f"round {r}: engine {ew:.2f} s wall {ec:.2f} s CPU, peak {peak:.0f} MiB;"
                      f"  tools {tw:.2f} s wall {tc:.2f} s CPU;"
                      f"  ratio wall {tw / ew:.2f} CPU {tc / ec:.2f}"
                      + (f"  ({build})" if len(builds) > 1 else ""))
        print(f"load at end: {' '.join(load())}")


if __name__ == "__main__":
    main()
