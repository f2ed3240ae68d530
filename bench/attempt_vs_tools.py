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

The plain tools, doing the same complete work with the same bytes and files,
each stage of the attempt mirrored by the commands that do its work:
  checks                 curl POSTs the start event, curl fetches the manifest
  download, into cache   curl -o, mv into a cache folder
  hash                   openssl dgst -sha512
  attach                 bsdtar -x
  architecture           head reads the executable's header
  each seal check        openssl cms -verify of the signature over the seal;
                         for codesign --verify and spctl, which hash every
                         file, also openssl dgst -sha256 of every file, one
                         process a core (xargs -P); -dv hashes none
  ready                  the build information read, the cache's record
                         written and synced (sync FILE DIR)
  staged copy            cp -a
  the staged copy's three checks, as above
  flush, swap            fsync_tree (an fsync of every copied entry, 16 at
                         once), the origin record written and synced
  clean-up               rm -rf of the unpacked tree, the image and the record
Both sides are timed the same way: one span from the first process started
to the end of the last stage's work (the installer: its exec to the log line
"Status: Quillbox is installed.", read within 2 ms). Start-up has no
counterpart: it is the installer's own.
Installer and tool runs come in pairs, alternating which goes first; before
each run the volume is synced, so neither inherits the other's write-back.
Medians of the pairs are compared: the whole, and each stage against its own
commands. The load average is printed with the figures: the machine may be
shared. The whole is also given without the flush on either side: what an
fsync costs differs most from one disk to another, and the installer hides
most of its flush behind its checks, which the serial tools cannot.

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
SEAL_CHECK = "cms + sha256"
SIGNATURE_CHECK = "cms -verify"
FLUSH_STAGE = "flush wait, swap"

# Each stage of the attempt ends at the first log line, after the previous
# stage's end, that starts with its marker; what the plain tools do for it.
STAGES = [
    ("start-up", "Installation attempt started", None),
    ("checks", "Status: Downloading Quillbox…", "curl POST, curl"),
    ("download", "Download completed: ", "curl -o"),
    ("into cache", "Status: Verifying Quillbox…", "mv"),
    ("hash", "Payload size and SHA-512 verified", "openssl dgst -sha512"),
    ("attach", "Command completed: /usr/bin/hdiutil", "bsdtar -x"),
    ("architecture", "Command completed: /usr/bin/lipo", "head"),
    ("codesign --verify", "Command completed: /usr/bin/codesign", SEAL_CHECK),
    ("codesign -dv", "Command completed: /usr/bin/codesign", SIGNATURE_CHECK),
    ("spctl", "Command completed: /usr/sbin/spctl", SEAL_CHECK),
    ("ready", "Status: Installing Quillbox…", "head, cp, sync"),
    ("staged copy", "Running command: /usr/bin/codesign", "cp -a"),
    ("staged --verify", "Command completed: /usr/bin/codesign", SEAL_CHECK),
    ("staged -dv", "Command completed: /usr/bin/codesign", SIGNATURE_CHECK),
    ("staged spctl", "Command completed: /usr/sbin/spctl", SEAL_CHECK),
    (FLUSH_STAGE, "Installation transaction completed", "fsync_tree, cp, sync"),
    ("clean-up", "Status: Quillbox is installed.", "rm -rf"),
]
CHECK_STAGES = [name for name, _, tool in STAGES if tool in (SEAL_CHECK, SIGNATURE_CHECK)]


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
        # What the tools send and write in the installer's place, of the same form and size.
        with open(f"{w}/event.json", "w") as f:
            json.dump([{"app_id": "bench", "event": "quillbox_downloader_start", "version": "1.0.0",
                        "region": "global", "kind": "personal", "tid1": 0, "tid2": 0, "tod1": 0, "tod2": 0,
                        "os_version": "Linux", "arch": "x64", "session_id": "0" * 36}], f)
        with open(f"{w}/origin.json", "w") as f:
            json.dump({"schemaVersion": 1, "region": "global", "bundleId": BUNDLE_ID, "appVersion": VERSION,
                       "installPath": f"{w}/home/Applications/Quillbox.app", "kind": "personal"}, f)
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
    def seal_check(self, app, hash_files):
        """codesign --verify or spctl (every file hashed), or codesign -dv (none)."""
        signature = f"{app}/Contents/_CodeSignature"
        commands = [["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", f"{signature}/CodeSignature",
                     "-content", f"{signature}/CodeResources", "-CAfile", f"{self.work}/ca/ca.pem",
                     "-purpose", "any", "-out", "/dev/null"]]
        if hash_files:
            # One openssl process a core: each start costs more than hashing
            # a few dozen of these files.
            chunk = -(-self.files // os.cpu_count())
            commands.append(["sh", "-c", f'find "$0" -type f -print0 | xargs -0 -P {os.cpu_count()} -n {chunk} '
                                         'openssl dgst -sha256 >/dev/null', app])
        return commands

    def tools_run(self):
        out = f"{self.work}/tools"
        self.remove_tree(out)
        for folder in ("mnt", "cache", "Applications", ".quillbox"):
            os.makedirs(f"{out}/{folder}")
        os.sync()
        download, image = f"{out}/download.dmg", f"{out}/cache/payload.dmg"
        mounted, copied = f"{out}/mnt/Quillbox.app", f"{out}/Applications/Quillbox.app"
        record, origin = f"{out}/cache/payload-verified.json", f"{out}/.quillbox/installer-origin-mac.json"
        curl = ["curl", "-sS", "--fail", "--cacert", f"{self.work}/ca/ca.pem"]
        checks = {name: self.seal_check(app, tool == SEAL_CHECK) for name, _, tool in STAGES
                  for app in [copied if name.startswith("staged") else mounted] if name in CHECK_STAGES}
        steps = {
            "checks": [curl + ["-o", "/dev/null", "--data-binary", f"@{self.work}/event.json",
                               f"{self.base}/events"],
                       curl + ["-o", "/dev/null", f"{self.base}/personal/latest-installer-mac-personal.json"]],
            "download": [curl + ["-o", download, f"{self.base}/releases/Quillbox.dmg"]],
            "into cache": [["mv", download, image]],
            "hash": [["openssl", "dgst", "-sha512", image]],
            "attach": [["bsdtar", "-x", "-f", image, "-C", f"{out}/mnt"]],
            "architecture": [["head", "-c", "4096", f"{mounted}/Contents/MacOS/Quillbox"]],
            "ready": [["head", "-c", "65536", f"{mounted}/Contents/Resources/build-info.json"],
                      ["cp", f"{self.work}/manifest.json", record], ["sync", record, f"{out}/cache"]],
            "staged copy": [["cp", "-a", mounted, copied]],
            FLUSH_STAGE: [[self.fsync_tree, copied], ["cp", f"{self.work}/origin.json", origin],
                          ["sync", origin, f"{out}/.quillbox", f"{out}/Applications"]],
            "clean-up": [["rm", "-rf", f"{out}/mnt", image, record]],
            **checks,
        }
        times = {}
        cpu_before = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN))
        started = time.monotonic()
        for name, _, _ in STAGES:
            if name not in steps:
                continue
            stage_started = time.monotonic()
            for command in steps[name]:
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[name] = time.monotonic() - stage_started
        total = time.monotonic() - started
        cpu = cpu_seconds(resource.getrusage(resource.RUSAGE_CHILDREN)) - cpu_before
        self.remove_tree(out)
        return total, times, cpu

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
    print(f"  {'installer stage':<18} {'s':>7}   {'the plain tools':<22} {'s':>7}   ratio")

    def line(name, stage, tool, tool_seconds):
        print(f"  {name:<18} {stage:7.3f}   {tool:<22} {tool_seconds:7.3f}   {stage / tool_seconds:5.2f}")

    for name, _, tool in STAGES:
        stage = median(stage_times[name])
        if tool:
            line(name, stage, tool, median(tool_times[name]))
        else:
            print(f"  {name:<18} {stage:7.3f}")
    line("six seal checks", sum(median(stage_times[name]) for name in CHECK_STAGES), "their commands",
         sum(median(tool_times[name]) for name in CHECK_STAGES))
    line("whole attempt", median(attempts), "tools together", median(tool_totals))
    print(f"median of the pairs' ratios {median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")
    unflushed = [total - flush for total, flush in zip(attempts, stage_times[FLUSH_STAGE])]
    unsynced = [total - fsync for total, fsync in zip(tool_totals, tool_times[FLUSH_STAGE])]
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
