#!/usr/bin/env python3
"""`hdiutil attach` and `detach` of images that hold one chain of nested
folders, against `bsdtar -x` and `rm -rf` of the same image, to show how the
stand-in's time grows with the depth.

Each image is a pax tar (the form deep trees take: an ISO 9660 image nests at
most 13 folders) of folders named "d", each folder 0755 holding the next, and a
0640 file at the bottom. Every run attaches onto a fresh mount point and
detaches again; the tools' side unpacks into a fresh folder and removes it.
The runs of both sides alternate; medians are printed, with the load average
at the start of each depth (the machine may be shared). A run that does not
end in time is stopped and counted as the time-out.

Usage: bench/deep_attach.py [build dir] [depths, 1000,2000,4000,8000] [runs, 3] [time-out s, 600]
QB_BENCH_DIR chooses where the work folder goes (default: the temporary directory).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time


def make_image(path, depth):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as image:
        name = ""
        for _ in range(depth):
            name = name + "/d" if name else "d"
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            image.addfile(info)
        info = tarfile.TarInfo(name + "/deepest")
        info.mode = 0o640
        info.size = 0
        image.addfile(info)


def timed(command, timeout):
    start = time.monotonic()
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    elapsed = time.monotonic() - start
    return (elapsed, "") if result.returncode == 0 else (None, result.stderr.strip())


def show(times):
    done = [t for t in times if t is not None]
    if not done:
        return "-"
    text = f"{statistics.median(done):.3f} ({min(done):.3f}-{max(done):.3f})"
    return text + (f", {len(times) - len(done)} failed" if len(done) < len(times) else "")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    depths = [int(d) for d in (sys.argv[2] if len(sys.argv) > 2 else "1000,2000,4000,8000").split(",")]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 600
    hdiutil = os.path.join(build, "Quillbox Installer.app/Contents/Helpers/hdiutil")
    work = tempfile.mkdtemp(prefix="qb-deep-attach-", dir=os.environ.get("QB_BENCH_DIR") or None)
    print("depth  image MB  load  attach s: median (range)  detach s  bsdtar -x s  rm -rf s")
    try:
        for depth in depths:
            image = os.path.join(work, f"deep-{depth}.tar")
            make_image(image, depth)
            load = os.getloadavg()[0]
            attach, detach, unpack, remove = [], [], [], []
            for run in range(runs):
                mount_point = os.path.join(work, f"mnt-{depth}-{run}")
                os.mkdir(mount_point)
                t, why = timed([hdiutil, "attach", "-mountpoint", mount_point, image], timeout)
                attach.append(t)
                if t is None:
                    print(f"  attach at depth {depth}: {why}", file=sys.stderr)
                    subprocess.run([hdiutil, "detach", mount_point], capture_output=True)
                    detach.append(None)
                else:
                    detach.append(timed([hdiutil, "detach", mount_point], timeout)[0])
                folder = os.path.join(work, f"tar-{depth}-{run}")
                os.mkdir(folder)
                unpack.append(timed(["bsdtar", "-x", "-f", image, "-C", folder], timeout)[0])
                remove.append(timed(["rm", "-rf", folder], timeout)[0])
            size = os.path.getsize(image) / 1e6
            print(f"{depth:5}  {size:8.1f}  {load:4.1f}  {show(attach):24}  {show(detach):8}  "
                  f"{show(unpack):11}  {show(remove)}", flush=True)
            os.remove(image)
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
