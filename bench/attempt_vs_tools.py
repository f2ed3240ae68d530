#!/usr/bin/env python3
"""The whole install attempt through the real windowed installer, against the
complete set of plain tools doing the same bytes' work one after the other.

The installer: a copy of the built bundle on a private Xvfb display, a fresh
throw-away home each run, the loopback HTTPS test server (private CA) serving
its manifest, telemetry and a signed release. Timed from its exec to the log
line "Status: Quillbox is installed." (written after the install, the detach
and the removal of the cache), and split by stage from the moments its log
lines appear (the log is read as the installer writes it: its own timestamps
have whole seconds only). Peak RSS is the installer process's VmHWM.

The tools, for the same image from the same server:
  curl -o                      the download
  openssl dgst -sha512         the payload's digest
  bsdtar -x                    the image unpacked (the attach)
  openssl dgst -sha256         one pass over the app's files, on every core
                               (xargs -P); each signature check of the
                               installer is compared with it
  cp -a                        the staged copy
  fsync_tree                   an fsync of every copied entry, 16 at once
  rm -rf                       the image and the unpacked tree
Installer and tool runs come in pairs, alternating which goes first; before
each run the volume is synced, so neither inherits the other's write-back.
Medians of the pairs are compared: the whole, and each stage against its own
tool. The load average is printed with the figures: the machine may be shared.
The whole is also given without the flush on either side (the installer's wait
for its flush and the swap; fsync_tree): what an fsync costs differs most from
one disk to another, and the installer hides most of its flush behind its
checks, which the serial tools cannot.

Usage: bench/attempt_vs_tools.py [build dir] [megabytes, 300] [files, 3000] [pairs, 7]
QB_BENCH_DIR chooses where the work folder goes (default: the temporary directory).
"""

import json
import os
import plistlib
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TEAM = "QBBENCH001"
# Its own identifier, so that no other Quillbox running for this user (a test's)
# makes the installer ask to quit it.
BUNDLE_ID = f"ai.quillbox.desktop.bench{os.getpid()}"
VERSION, BUILD = "1.2.3", "1203"
FILES_PER_FOLDER = 500
STEP_LIMIT = 900  # seconds any one run may take
POLL_SECONDS = 0.002
CHECK_TOOL = "sha256 pass"
FLUSH_STAGE = "flush wait, swap"
FLUSH_TOOL = "fsync_tree"

# Each stage of the attempt ends at the first log line, after the previous
# stage's end, that starts with its marker; its tool, if it has one.
STAGES = [
    ("start-up", "Installation attempt started", None),
    ("checks", "Status: Downloading Quillbox…", None),
    ("download", "Download completed: ", "curl -o"),
    ("into cache", "Status: Verifying Quillbox…", None),
    ("hash", "Payload size and SHA-512 verified", "openssl dgst -sha512"),
    ("attach", "Command completed: /usr/bin/hdiutil", "bsdtar -x"),
    ("architecture", "Command completed: /usr/bin/lipo", None),
    ("codesign --verify", "Command completed: /usr/bin/codesign", CHECK_TOOL),
    ("codesign -dv", "Command completed: /usr/bin/codesign", CHECK_TOOL),
    ("spctl", "Command completed: /usr/sbin/spctl", CHECK_TOOL),
    ("ready", "Status: Installing Quillbox…", None),
    ("staged copy", "Running command: /usr/bin/codesign", "cp -a"),
    ("staged --verify", "Command completed: /usr/bin/codesign", CHECK_TOOL),
    ("staged -dv", "Command completed: /usr/bin/codesign", CHECK_TOOL),
    ("staged spctl", "Command completed: /usr/sbin/spctl", CHECK_TOOL),
    (FLUSH_STAGE, "Installation transaction completed", FLUSH_TOOL),
    ("clean-up", "Status: Quillbox is installed.", "rm -rf"),
]


def run(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options).stdout


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


class Bench:
    def __init__(self, build, megabytes, files):
        self.build = os.path.abspath(build)
        self.megabytes, self.files = megabytes, files
        self.fixture = os.path.join(self.build, "fixture-tools", "qb-make-fixture")
        self.fsync_tree = os.path.join(self.build, "bench", "fsync_tree")
        self.built_bundle = os.path.join(self.build, "Quillbox Installer.app")
        for needed in (self.fixture, self.fsync_tree,
                       os.path.join(self.built_bundle, "Contents/MacOS/Quillbox Installer")):
            if not os.path.exists(needed):
                sys.exit(f"build {needed} first")
        for tool in ("curl", "openssl", "bsdtar", "xargs", "cp", "Xvfb"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is missing (scripts/bootstrap installs it)")
        self.work = tempfile.mkdtemp(prefix="qb-attempt-", dir=os.environ.get("QB_BENCH_DIR") or None)
        self.server = self.xvfb = self.installer = None

    # --- set-up -----------------------------------------------------------
    def make_release(self):
        w = self.work
        run(self.fixture, "ca", "--out", f"{w}/ca", "--cn", "Quillbox Bench CA")
        run(self.fixture, "cert", "--issuer", f"{w}/ca", "--team", TEAM, "--out", f"{w}/team")
        self.app = f"{w}/release/Quillbox.app"
        run(self.fixture, "app", "--out", self.app, "--team", TEAM, "--ca", f"{w}/ca",
            "--bundle-id", BUNDLE_ID, "--version", VERSION, "--build-version", BUILD)
        file_bytes = self.megabytes * 1_000_000 // self.files
        filler = f"{self.app}/Contents/Resources/filler"
        for i in range(self.files):
            folder = f"{filler}/{i // FILES_PER_FOLDER:03d}"
            if i % FILES_PER_FOLDER == 0:
                os.makedirs(folder)
            with open(f"{folder}/{i:05d}.bin", "wb") as f:
                f.write(os.urandom(file_bytes))
        helpers = f"{w}/helpers"
        shutil.copytree(f"{self.built_bundle}/Contents/Helpers", helpers)
        shutil.copy(f"{w}/ca/ca.pem", f"{helpers}/trust-anchors.pem")
        run(f"{helpers}/codesign", "--sign", f"{w}/team/team.key", "--cert", f"{w}/team/team.pem",
            "--deep", self.app)
        self.image = f"{w}/Quillbox-{VERSION}.dmg"
        run(f"{helpers}/hdiutil", "create", "-srcfolder", f"{w}/release", self.image)
        digest = run(self.fixture, "digest", self.image)
        self.size = int(re.search(r"size=(\d+)", digest).group(1))
        self.sha512 = re.search(r"sha512=(\S+)", digest).group(1)

    def start_server(self):
        w = self.work
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=Quillbox Bench Server", "-keyout", f"{w}/server.key",
                        "-out", f"{w}/server.csr"], **quiet)
        with open(f"{w}/server.ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", f"{w}/server.csr", "-CA", f"{w}/ca/ca.pem",
                        "-CAkey", f"{w}/ca/ca.key", "-CAcreateserial", "-days", "1",
                        "-extfile", f"{w}/server.ext", "-out", f"{w}/server.pem"], **quiet)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                              "https_test_server.py")
        self.server = subprocess.Popen([sys.executable, script, "--cert", f"{w}/server.pem", "--key",
                                        f"{w}/server.key", "--lifetime", "14400"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = f"https://127.0.0.1:{self.server.stdout.readline().split()[1]}"
        manifest = {"schemaVersion": 2, "region": "global", "kind": "personal", "releases": {"x64": {
            "version": VERSION, "buildVersion": BUILD, "url": f"{self.base}/releases/Quillbox.dmg",
            "size": self.size, "installedSize": self.size * 2, "sha512": self.sha512, "format": "dmg",
            "bundleId": BUNDLE_ID, "teamId": TEAM, "appName": "Quillbox.app"}}}
        with open(f"{w}/manifest.json", "w") as f:
            json.dump(manifest, f)
        with open(f"{w}/events.json", "w") as f:
            f.write('{"code":0}')
        self.route("/personal/latest-installer-mac-personal.json", f"{w}/manifest.json")
        self.route("/releases/Quillbox.dmg", self.image)
        self.route("/events", f"{w}/events.json")

    def route(self, path, file):
        self.server.stdin.write(json.dumps({"cmd": "route", "path": path, "file": file}) + "\n")
        self.server.stdin.flush()
        if '"ok": true' not in self.server.stdout.readline():
            sys.exit("the test server refused a route")

    def lay_out_bundle(self):
        self.bundle = f"{self.work}/Quillbox Installer.app"
        shutil.copytree(self.built_bundle, self.bundle, symlinks=True)
        shutil.copy(f"{self.work}/ca/ca.pem", f"{self.bundle}/Contents/Helpers/trust-anchors.pem")
        info_path = f"{self.bundle}/Contents/Info.plist"
        with open(info_path, "rb") as f:
            info = plistlib.load(f)
        info["QBManifestBases"] = {k: f"{self.base}/{k}" for k in ("personal", "channel", "enterprise")}
        info["QBTelemetryURL"] = f"{self.base}/events"
        info["QBTeamID"] = TEAM
        info["QBBundleID"] = BUNDLE_ID
        with open(info_path, "wb") as f:
            plistlib.dump(info, f)

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-wr", "-nolisten",
                                      "tcp", "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()

    @staticmethod
    def remove_tree(path):
        if os.path.lexists(path):
            subprocess.run(["chmod", "-R", "u+w", path], stderr=subprocess.DEVNULL)
            shutil.rmtree(path)

    # --- the tools ----------------------------------------------------------
    def tools_run(self):
        out = f"{self.work}/tools"
        self.remove_tree(out)
        os.makedirs(f"{out}/mnt")
        os.makedirs(f"{out}/Applications")
        os.sync()
        image, mounted, copied = f"{out}/image.dmg", f"{out}/mnt", f"{out}/Applications/Quillbox.app"
        chunk = max(1, self.files // (os.cpu_count() * 4))
        steps = [
            ("curl -o", ["curl", "-sS", "--fail", "--cacert", f"{self.work}/ca/ca.pem", "-o", image,
                         f"{self.base}/releases/Quillbox.dmg"]),
            ("openssl dgst -sha512", ["openssl", "dgst", "-sha512", image]),
            ("bsdtar -x", ["bsdtar", "-x", "-f", image, "-C", mounted]),
            (CHECK_TOOL, ["sh", "-c", f'find "$0" -type f -print0 | xargs -0 -P {os.cpu_count()} -n {chunk} '
                                      'openssl dgst -sha256 >/dev/null', f"{mounted}/Quillbox.app"]),
            ("cp -a", ["cp", "-a", f"{mounted}/Quillbox.app", copied]),
            (FLUSH_TOOL, [self.fsync_tree, copied]),
            ("rm -rf", ["rm", "-rf", mounted, image]),
        ]
        times = {}
        cpu_before = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN))
        for name, command in steps:
            started = time.monotonic()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            times[name] = time.monotonic() - started
        cpu = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN)) - cpu_before
        self.remove_tree(out)
        return sum(times.values()), times, cpu

    # --- the installer ------------------------------------------------------
    def installer_run(self):
        home = f"{self.work}/home"
        self.remove_tree(home)
        for folder in ("Applications", ".quillbox", "tmp"):
            os.makedirs(f"{home}/{folder}")
        os.makedirs(f"{home}/runtime", mode=0o700)
        app = f"{home}/Applications/Quillbox.app"
        with open(f"{home}/.quillbox/user_config.json", "w") as f:
            json.dump({"ProgramPath": app}, f)
        log_path = f"{home}/Library/Logs/Quillbox/installer.log"
        environment = dict(os.environ, HOME=home, TMPDIR=f"{home}/tmp", XDG_RUNTIME_DIR=f"{home}/runtime",
                           DISPLAY=self.display, QT_QPA_PLATFORM="xcb", SSL_CERT_FILE=f"{self.work}/ca/ca.pem")
        environment.pop("XAUTHORITY", None)
        os.sync()
        started = time.monotonic()
        self.installer = subprocess.Popen([f"{self.bundle}/Contents/MacOS/Quillbox Installer"], env=environment,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
        lines, offset, pending = [], 0, b""
        deadline = started + STEP_LIMIT
        last = STAGES[-1][1]
        while not lines or lines[-1][1] != last:
            now = time.monotonic()
            if now > deadline:
                sys.exit("the installer took too long; its log: " + log_path)
            try:
                with open(log_path, "rb") as log:
                    log.seek(offset)
                    chunk = log.read()
            except FileNotFoundError:
                chunk = b""
            if chunk:
                offset += len(chunk)
                pending += chunk
                *complete, pending = pending.split(b"\n")
                for line in complete:
                    if line.startswith(b"    "):
                        continue  # the continuation of a multi-line entry
                    message = line.decode(errors="replace").split(" ", 1)[-1]
                    lines.append((now, message))
                    if message.startswith("Installation attempt failed"):
                        sys.exit("the installer failed: " + message)
            elif self.installer.poll() is not None:
                sys.exit("the installer ended early; its log: " + log_path)
            time.sleep(POLL_SECONDS)
        peak_kib = self.peak_rss_kib(self.installer.pid)
        _, _, usage = os.wait4(self.installer.pid, 0)  # it quits 1.5 s after its success line
        self.installer.returncode = 0
        self.installer = None
        self.stop_opened_apps()
        stages, at, start = {}, 0, started
        for name, marker, _ in STAGES:
            while not lines[at][1].startswith(marker):
                at += 1
            stages[name] = lines[at][0] - start
            start = lines[at][0]
            at += 1
        return start - started, stages, peak_kib, cpu_seconds(usage)

    @staticmethod
    def peak_rss_kib(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return 0

    def processes_from_work(self):
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/exe").startswith(self.work + "/"):
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def stop_opened_apps(self):
        for _ in range(200):
            pids = self.processes_from_work()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            time.sleep(0.025)

    def close(self):
        for pid in self.processes_from_work():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in (self.installer, self.server, self.xvfb):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        subprocess.run(["chmod", "-R", "u+w", self.work], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)


def interrupt(*_):
    raise KeyboardInterrupt


def report(stage_times, tool_times, attempts, tool_totals, ratios, peaks, cpus, tool_cpus, loads):
    median = statistics.median
    print(f"\nmedians of {len(attempts)} pairs (load average at the start of each pair: {', '.join(loads)})")
    print(f"  {'installer stage':<18} {'s':>7}   {'its tool':<22} {'s':>7}   ratio")
    tool_medians = {name: median(values) for name, values in tool_times.items()}
    for name, _, tool in STAGES:
        stage = median(stage_times[name])
        if tool:
            print(f"  {name:<18} {stage:7.3f}   {tool:<22} {tool_medians[tool]:7.3f}   "
                  f"{stage / tool_medians[tool]:5.2f}")
        else:
            print(f"  {name:<18} {stage:7.3f}")
    checks = sum(median(stage_times[name]) for name, _, tool in STAGES if tool == CHECK_TOOL)
    print(f"  {'six seal checks':<18} {checks:7.3f}   {CHECK_TOOL:<22} {tool_medians[CHECK_TOOL]:7.3f}   "
          f"{checks / tool_medians[CHECK_TOOL]:5.2f}")
    print(f"  {'whole attempt':<18} {median(attempts):7.3f}   {'tools together':<22} {median(tool_totals):7.3f}   "
          f"{median(attempts) / median(tool_totals):5.2f}")
    print(f"median of the pairs' ratios {median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")
    unflushed = [total - flush for total, flush in zip(attempts, stage_times[FLUSH_STAGE])]
    unsynced = [total - fsync for total, fsync in zip(tool_totals, tool_times[FLUSH_TOOL])]
    pair_ratios = [a / b for a, b in zip(unflushed, unsynced)]
    print(f"without the flush on either side: {median(unflushed):.3f} s against {median(unsynced):.3f} s, "
          f"{median(unflushed) / median(unsynced):.2f} (median of the pairs' ratios {median(pair_ratios):.2f}, "
          f"range {min(pair_ratios):.2f}-{max(pair_ratios):.2f})")
    print(f"CPU seconds, installer with its tools {median(cpus):.2f}, plain tools {median(tool_cpus):.2f}")
    print(f"peak RSS of the installer {max(peaks) / 1024:.1f} MiB (goal < 80 MiB)")


def main():
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    bench = Bench(build, megabytes, files)
    try:
        print(f"making a signed {megabytes} MB release of {files} files in {bench.work}", flush=True)
        bench.make_release()
        bench.start_server()
        bench.lay_out_bundle()
        bench.start_xvfb()
        print(f"image {bench.size} bytes; {pairs} pairs; load average {load_average()}", flush=True)
        attempts, tool_totals, ratios, peaks, cpus, tool_cpus, loads = [], [], [], [], [], [], []
        stage_times = {name: [] for name, _, _ in STAGES}
        tool_times = {}
        for i in range(pairs):
            loads.append(load_average().split()[0])
            if i % 2 == 0:
                tools = bench.tools_run()
                attempt = bench.installer_run()
            else:
                attempt = bench.installer_run()
                tools = bench.tools_run()
            total, stages, peak, cpu = attempt
            attempts.append(total)
            peaks.append(peak)
            cpus.append(cpu)
            tool_totals.append(tools[0])
            tool_cpus.append(tools[2])
            ratios.append(total / tools[0])
            for name, value in stages.items():
                stage_times[name].append(value)
            for name, value in tools[1].items():
                tool_times.setdefault(name, []).append(value)
            print(f"pair {i + 1} ({'tools' if i % 2 == 0 else 'installer'} first, load {loads[-1]}): "
                  f"installer {total:.3f} s, tools {tools[0]:.3f} s, ratio {ratios[-1]:.2f} | "
                  + ", ".join(f"{k} {v:.3f}" for k, v in stages.items()) + " | "
                  + ", ".join(f"{k} {v:.3f}" for k, v in tools[1].items())
                  + f" | peak RSS {peak / 1024:.1f} MiB", flush=True)
        report(stage_times, tool_times, attempts, tool_totals, ratios, peaks, cpus, tool_cpus, loads)
        print(f"load average at the end {load_average()}")
    except KeyboardInterrupt:
        print("\nbenchmark interrupted", file=sys.stderr)
        sys.exit(130)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
