#!/usr/bin/env python3
"""The whole install attempt of a large signed payload through the windowed
installer, against the plain tools doing the same bytes' work.

The installer runs from a copy of the built bundle on a private Xvfb display,
for a fresh throw-away home each run, against the loopback HTTPS test server
(private CA). Its attempt is timed from "Installation attempt started" to
"Status: Quillbox is installed." and split by stage, from the moments its log
lines appear (the log is read as the installer writes it: its own timestamps
have whole seconds only). Peak RSS is the installer process's VmHWM.

The tools: `curl -o` of the same image from the same server, `openssl dgst
-sha512` of it and `cp -a` of the app it holds, timed one after the other.
Installer and tool runs alternate; medians are compared; the ratio is printed
last (goal <= 2x) and the peak RSS before it (goal < 80 MiB).

Usage: bench/attempt_vs_tools.py [build dir] [megabytes, default 300] [runs, default 5]
QB_BENCH_DIR chooses where the work folder goes (default: the temporary directory).
"""

import json
import os
import plistlib
import re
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
FILE_BYTES = 1_000_000
STEP_LIMIT = 600  # seconds any one run may take

STAGES = [  # (name, log message that ends it); each starts where the one before ended
    ("checks", "Status: Downloading Quillbox…"),
    ("download", "Status: Verifying Quillbox…"),
    ("hash", "Payload size and SHA-512 verified"),
    ("image check", "Disk image integrity verified; assessing the contained app after mounting"),
    ("mount+arch", "App identity, version, and architecture verified"),
    ("signature", "App signature and Team ID verified"),
    ("assessment", "App distribution identity and build verified"),
    ("mark cache", "Status: Quillbox is ready to install."),
    ("quit check", "Status: Installing Quillbox…"),
    ("install", "Installation transaction completed"),
    ("clean-up", "Status: Quillbox is installed."),
]
START = "Installation attempt started"


def run(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options).stdout


class Bench:
    def __init__(self, build, megabytes):
        self.build = os.path.abspath(build)
        self.megabytes = megabytes
        self.fixture = os.path.join(self.build, "fixture-tools", "qb-make-fixture")
        self.built_bundle = os.path.join(self.build, "Quillbox Installer.app")
        for needed in (self.fixture, os.path.join(self.built_bundle, "Contents/MacOS/Quillbox Installer")):
            if not os.path.exists(needed):
                sys.exit(f"build {needed} first (scripts/build {build})")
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
        filler = f"{self.app}/Contents/Resources/filler"
        os.makedirs(filler)
        for i in range(self.megabytes):
            with open(f"{filler}/{i:04d}.bin", "wb") as f:
                f.write(os.urandom(FILE_BYTES))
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
                                        f"{w}/server.key", "--lifetime", "7200"],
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
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-wr", "-nolisten", "tcp", "-screen", "0",
                                      "1024x768x24"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + f.readline().strip()

    # --- one run of each --------------------------------------------------
    def tools_run(self):
        out = f"{self.work}/tools"
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        times = {}
        started = time.monotonic()
        run("curl", "-sS", "--fail", "--cacert", f"{self.work}/ca/ca.pem", "-o", f"{out}/image.dmg",
            f"{self.base}/releases/Quillbox.dmg")
        times["curl -o"] = time.monotonic() - started
        started = time.monotonic()
        run("openssl", "dgst", "-sha512", f"{out}/image.dmg")
        times["openssl dgst -sha512"] = time.monotonic() - started
        started = time.monotonic()
        run("cp", "-a", self.app, f"{out}/Quillbox.app")
        times["cp -a"] = time.monotonic() - started
        shutil.rmtree(out)
        return times

    def installer_run(self):
        home = f"{self.work}/home"
        shutil.rmtree(home, ignore_errors=True)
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
        self.installer = subprocess.Popen([f"{self.bundle}/Contents/MacOS/Quillbox Installer"], env=environment,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
        seen, peak_kib, offset, pending = {}, 0, 0, b""
        deadline = time.monotonic() + STEP_LIMIT
        last_rss_check = 0.0
        while STAGES[-1][1] not in seen:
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
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    message = line.decode(errors="replace").split(" ", 1)[-1]
                    seen.setdefault(message, now)
                    if message.startswith("Installation attempt failed"):
                        sys.exit("the installer failed: " + message)
            if now - last_rss_check > 0.02:
                peak_kib = max(peak_kib, self.peak_rss_kib(self.installer.pid))
                last_rss_check = now
            if self.installer.poll() is not None and not chunk:
                sys.exit("the installer ended early; its log: " + log_path)
            time.sleep(0.002)
        peak_kib = max(peak_kib, self.peak_rss_kib(self.installer.pid))
        self.installer.wait(timeout=60)  # it quits 1.5 s after its success line
        self.installer = None
        self.stop_opened_apps()
        stages, start = {}, seen[START]
        for name, end in STAGES:
            stages[name] = seen[end] - start
            start = seen[end]
        return seen[STAGES[-1][1]] - seen[START], stages, peak_kib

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


def main():
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    bench = Bench(build, megabytes)
    try:
        print(f"making a signed {megabytes} MB release in {bench.work}", flush=True)
        bench.make_release()
        bench.start_server()
        bench.lay_out_bundle()
        bench.start_xvfb()
        print(f"image {bench.size} bytes; {runs} interleaved runs", flush=True)
        attempts, tool_totals, peaks = [], [], []
        stage_times = {name: [] for name, _ in STAGES}
        tool_times = {}
        for i in range(runs):
            tools = bench.tools_run()
            total, stages, peak = bench.installer_run()
            attempts.append(total)
            tool_totals.append(sum(tools.values()))
            peaks.append(peak)
            for name, value in stages.items():
                stage_times[name].append(value)
            for name, value in tools.items():
                tool_times.setdefault(name, []).append(value)
            print(f"run {i + 1}: tools {tool_totals[-1]:.3f} s ("
                  + ", ".join(f"{k} {v:.3f}" for k, v in tools.items()) + f") | installer {total:.3f} s ("
                  + ", ".join(f"{k} {v:.3f}" for k, v in stages.items()) + f"), peak RSS {peak / 1024:.1f} MiB",
                  flush=True)
        print("medians:")
        for name, values in stage_times.items():
            print(f"  installer {name:<13} {statistics.median(values):7.3f} s")
        for name, values in tool_times.items():
            print(f"  {name:<23} {statistics.median(values):7.3f} s")
        print(f"installer attempt {statistics.median(attempts):.3f} s; tools together "
              f"{statistics.median(tool_totals):.3f} s")
        print(f"peak RSS of the installer {max(peaks) / 1024:.1f} MiB (goal < 80 MiB)")
        print(f"ratio installer / tools = {statistics.median(attempts) / statistics.median(tool_totals):.2f} "
              f"(goal <= 2)")
    except KeyboardInterrupt:
        print("\nbenchmark interrupted", file=sys.stderr)
        sys.exit(130)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
