#!/usr/bin/env python3
"""Writes the named seeds of the fuzz targets' corpora (corpus/<target>/) from
the fixture builder, the stand-in tools of a normal build and the examples
below, and the CMS target's trust anchor. Inputs a fuzz run added (named by
their hash) are left alone.

    tests/fuzz/make_seed_corpora.py [BUILD-DIR]     (default: build)
"""
import plistlib
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
FIXTURE = BUILD / "fixture-tools" / "qb-make-fixture"
HELPERS = BUILD / "Quillbox Installer.app" / "Contents" / "Helpers"
CORPUS = HERE / "corpus"
ANCHOR_NAME = "Quillbox Fuzz Anchor"
TEAM = "QBFUZZ0001"


def seed(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def trimmed_tar(data):
    """A tar image without the zero padding after its end-of-archive blocks."""
    end = len(data.rstrip(b"\0"))
    return data[: (end + 511) // 512 * 512 + 1024]


def json_seeds():
    release = ('{"version":"1.2.3","buildVersion":"1203","url":"https:\\/\\/127.0.0.1:8443\\/Quillbox.dmg",'
               '"size":32768,"installedSize":65536,"sha512":"J55mcrXXe+YnOeg0BGidAIYXlJvbuk5RmVQOrTCWEhpvVvW0'
               '2pO6YeiZDi/4eKdcn7+AeSteT/JX/pWT0hgJKA==","format":"dmg","bundleId":"ai.quillbox.desktop",'
               '"teamId":"QBTEST0001","appName":"Quillbox.app"}')
    seed("manifest", "two-releases.json",
         '{"schemaVersion":2,"region":"global","kind":"personal","releases":{"x64":%s,"arm64":%s}}'
         % (release, release.replace("32768", "3.2768e4")))
    seed("manifest", "escapes-and-unknown-members.json",
         '{"schemaVersion":1.0,"region":"cn","kind":"channel","extra":[null,true,{"a":-0.0}],'
         '"releases":{"x64":%s}}' % release.replace("Quillbox.app", "Quillbox \\u00e9\\ud83d\\ude00.app"))
    seed("manifest", "wrong-type.json", '{"schemaVersion":"2","region":"global","kind":"personal","releases":[]}')
    seed("entry_descriptor", "personal.json", (SOURCE / "bundle" / "entry.json").read_text())
    seed("entry_descriptor", "channel.json",
         '{"kind":"channel","channelId":"c-42","tid":{"tid1":"0012","tid2":"7","tod1":"0","tod2":"9"}}')
    seed("entry_descriptor", "null-members.json", '{"kind":"enterprise","channelId":null,"tid":null}')
    seed("payload_build_info", "with-oem.json",
         '{"productVersion":"1.2.3","buildVersion":"1203","region":"cn","oemId":"oem-7","distributionKind":"channel"}')
    origin = ('{"schemaVersion":1,"region":"global","bundleId":"ai.quillbox.desktop","appVersion":"1.2.3",'
              '"installPath":"\\/Applications\\/Quillbox.app","kind":"personal"')
    seed("origin", "personal.json", origin + "}")
    seed("origin", "channel.json", origin + ',"channelId":"c-42","tid":{"tid1":"1","tid2":"2","tod1":"3","tod2":"4"}}')
    seed("cached_payload_state", "verified.json",
         '{"schemaVersion":1,"region":"global","kind":"personal",' + release[1:])
    for name, text in [("plain", "42"), ("negative", "-9223372036854775808"), ("too-big", "9223372036854775808"),
                       ("fraction", "2.50"), ("whole-fraction", "9007199254740993.0"), ("exponent", "1e16"),
                       ("negative-exponent", "12500e-2"), ("zero", "-0.0e+7")]:
        seed("json_number_literal", name, text)
    for name, path in [("executable", "/Applications/Quillbox.app/Contents/MacOS/Quillbox"),
                       ("asar", "/Users/q/Apps/Quillbox.app/Contents/Resources/app.asar"),
                       ("dotted", "/Applications/./x/../Quillbox.app/"), ("tilde", "~/Applications/Quillbox.app")]:
        seed("program_path_config", name + ".json", '{"ProgramPath":"%s","other":1}' % path)
    seed("program_path_config", "not-a-string.json", '{"ProgramPath":["/Applications/Quillbox.app"]}')
    for name, value in [("disabled", "false"), ("enabled", "true"), ("zero", "0"), ("one", "1.0"), ("text", '"no"')]:
        seed("telemetry_opt_out", name + ".json", '{"analytics":{"enabled":%s},"theme":"dark"}' % value)


def digest_seeds():
    """The digest's base64, and manifests for release selection: its entry is for releases.quillbox.ai and
    team QBTEAMID01; a NUL and a channel id after the manifest make it a channel build's."""
    digest = "J55mcrXXe+YnOeg0BGidAIYXlJvbuk5RmVQOrTCWEhpvVvW02pO6YeiZDi/4eKdcn7+AeSteT/JX/pWT0hgJKA=="
    for name, text in [("sha512", digest), ("two-bytes", "QUI="), ("one-byte", "QQ=="), ("three-bytes", "QUJD"),
                       ("empty", ""), ("line-break", digest[:44] + "\n" + digest[44:]), ("unpadded", digest[:86]),
                       ("url-alphabet", digest.replace("+", "-").replace("/", "_")), ("padding-inside", "QQ==QUI="),
                       ("nonzero-padding-bits", "QUJ=")]:
        seed("base64", name, text)
    release = ('{"version":"1.2.3","buildVersion":"1203","url":"https:\\/\\/releases.quillbox.ai\\/payload\\/Q.dmg",'
               '"size":32768,"installedSize":65536,"sha512":"%s","format":"dmg","bundleId":"ai.quillbox.desktop",'
               '"teamId":"QBTEAMID01","appName":"Quillbox.app"}' % digest.replace("/", "\\/"))

    def manifest(x64, **others):
        releases = ",".join('"%s":%s' % item for item in [("x64", x64)] + list(others.items()) if item[1])
        return '{"schemaVersion":2,"region":"global","kind":"personal","releases":{%s}}' % releases

    for name, text in [
        ("personal", manifest(release, arm64=release.replace("1203", ""))),
        ("channel", manifest(release) + "\0spring-2"),
        ("channel-id-in-capitals", manifest(release) + "\0Spring"),
        ("empty-channel-id", manifest(release) + "\0"),
        ("user-and-port", manifest(release.replace("releases.quillbox", "u:p@releases.quillbox").replace(
            ".ai", ".ai:8443", 1))),
        ("plain-http", manifest(release.replace("https:", "http:"))),
        ("host-in-capitals", manifest(release.replace("releases.quillbox.ai", "RELEASES.quillbox.ai"))),
        ("host-with-a-suffix", manifest(release.replace("releases.quillbox.ai", "releases.quillbox.ai.evil.net"))),
        ("hexadecimal-digest", manifest(release.replace(digest.replace("/", "\\/"), "ab" * 64))),
        ("digest-with-nonzero-padding-bits", manifest(release.replace("KA==", "KB=="))),
        ("other-architecture-only", manifest("", arm64=release)),
        ("zero-size", manifest(release.replace("32768", "0"))),
        ("zip", manifest(release.replace('"dmg"', '"zip"'))),
    ]:
        seed("release_selection", name + ".json", text)


def telemetry_answer_seeds():
    def plain(status, body, reason="OK"):
        return "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n\r\n%s" % (status, reason, len(body.encode()), body)

    for name, text in [
        ("zero", plain(200, '{"code":0,"msg":"fine"}')), ("fraction", plain(201, '{"code":-0.5}')),
        ("false", plain(299, '{"code":false}')), ("one", plain(200, '{"code":1}')),
        ("huge", plain(200, '{"code":1e300}')), ("beyond-double", plain(200, '{"code":1e400}')),
        ("beyond-uint64", plain(200, '{"code":18446744073709551616}')), ("text", plain(200, '{"code":"0"}')),
        ("array", plain(200, '[{"code":0}]')), ("not-json", plain(200, "not json")), ("empty", plain(200, "")),
        ("not-found", plain(404, '{"code":0}', "Not Found")), ("server-error", plain(500, "")),
        ("redirect-nowhere", plain(302, "", "Found")),
        ("no-content", "HTTP/1.1 204 No Content\r\n\r\n"),
        ("chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n{\"code\":0}\r\n0\r\n\r\n"),
        ("cut-short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"code\":0}"),
        ("not-http", "SSH-2.0-OpenSSH_9.2\r\n"),
        # The transport reads 4096 bytes of an answer at most.
        ("at-the-bound", plain(200, '{"code":0}' + " " * 4086)),
        ("past-the-bound", plain(200, '{"code":0}' + " " * 4087)),
    ]:
        seed("telemetry_answer", name, text)


def url_seeds():
    for name, url in [("manifest", "https://releases.quillbox.ai/personal/global/manifest.json?arch=x64"),
                      ("user-and-port", "https://user:secret@127.0.0.1:8443/a/b%20c?q=1#frag"),
                      ("ipv6", "https://[::1]:443/"), ("future-ip", "https://[v7.a:b]/"),
                      ("empty-parts", "https://@host:/?#"), ("relative", "../a:b/c?x"),
                      ("no-authority", "mailto:someone@example.com"), ("bad-escape", "https://h/%zz")]:
        seed("url", name, url)


def http_seeds():
    body = b'{"schemaVersion":2,"region":"global","kind":"personal","releases":{}}'
    for name, data in [
        ("ok", b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
         % (len(body), body)),
        ("chunked", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        ("short-body", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a little"),
        ("until-close", b"HTTP/1.0 200 OK\r\n\r\nbody until the connection closes"),
        ("redirect", b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"),
        ("redirect-http", b"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1/\r\nContent-Length: 0\r\n\r\n"),
        ("interim", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n"),
        ("gzip", b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1f\x8b\x08\x00"),
        ("folded-header", b"HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 0\r\n\r\n"),
        ("not-http", b"SSH-2.0-OpenSSH_9.2\r\n"),
    ]:
        seed("http_response", name, data)


def plist_seeds(info_plist):
    """Info.plist forms, and the reproducers of a NUL in a string and in a key."""
    info = plistlib.loads(info_plist)
    binary = plistlib.dumps(info, fmt=plistlib.FMT_BINARY)
    unicode_key = dict(info, **{"QBNam\u00e9": "r\u00e9gion \u2713"})
    nul_string = info_plist.replace(b"<string>Quillbox</string>", b"<string>Quill\0box</string>", 1)
    nul_key = info_plist.replace(b"<key>CFBundleName</key>", b"<key>CFBundle\0Name</key>", 1)
    nul_utf16_key = plistlib.dumps({"k\u00e9\0y": "v", "CFBundleIdentifier": "ai.quillbox.desktop"},
                                   fmt=plistlib.FMT_BINARY)
    nul_utf16_string = plistlib.dumps({"CFBundleIdentifier": "ai.quillbox.desktop", "CFBundleName": "Quill\u00e9\0"},
                                      fmt=plistlib.FMT_BINARY)
    assert nul_string != info_plist and nul_key != info_plist
    # The binary form can name one key twice: an integer, then a string.
    repeated = bytearray(plistlib.dumps({"CFBundleIdentifier": 7, "X": "ai.quillbox.desktop"},
                                        fmt=plistlib.FMT_BINARY, sort_keys=False))
    assert repeated[8] == 0xD2
    repeated[10] = repeated[9]
    for target in ("property_list", "info_plist"):
        seed(target, "info.plist", info_plist)
        seed(target, "info-binary.plist", binary)
        seed(target, "unicode-binary.plist", plistlib.dumps(unicode_key, fmt=plistlib.FMT_BINARY))
        seed(target, "nul-in-string.plist", nul_string)
        seed(target, "nul-in-key.plist", nul_key)
        seed(target, "nul-in-utf16-key.plist", nul_utf16_key)
        seed(target, "nul-in-utf16-string.plist", nul_utf16_string)
        seed(target, "repeated-key-binary.plist", bytes(repeated))
    # Past the depth bound, closed and unclosed, and a string of entity references.
    deep = info_plist.replace(b"<dict>", b"<dict><key>Deep</key>" + b"<array>" * 100 + b"</array>" * 100, 1)
    unclosed = info_plist[:info_plist.index(b"<dict>")] + b"<dict><key>Deep</key>" + b"<array>" * 100
    references = info_plist.replace(b"<string>Quillbox</string>", b"<string>" + b"&amp;" * 400 + b"</string>", 1)
    # NUL bytes that land in no text: in comments, inside a string and out, and after the document.
    nul_skipped = info_plist.replace(b"<string>Quillbox</string>", b"<string>Quill<!-- \0 -->box</string>", 1)
    nul_skipped = nul_skipped.replace(b"<dict>", b"<dict><!--\0-->", 1) + b"\0\0"
    assert deep != info_plist and references != info_plist and nul_skipped.count(b"\0") == 4
    for target in ("property_list", "info_plist"):
        seed(target, "nested-past-depth.plist", deep)
        seed(target, "unclosed-nested.plist", unclosed)
        seed(target, "entity-references.plist", references)
        seed(target, "nul-outside-text.plist", nul_skipped)
    seed("property_list", "manifest-bases.plist", plistlib.dumps(
        {"QBManifestBases": {"personal": "https://h/p", "channel": 7}, "QBTelemetryTid1": "1000"}))
    strings = (SOURCE / "bundle" / "en.lproj" / "Localizable.strings").read_bytes()
    seed("strings_table", "localizable.strings", strings)
    seed("strings_table", "localizable-binary.strings",
         plistlib.dumps(plistlib.loads(strings), fmt=plistlib.FMT_BINARY))
    seed("strings_table", "placeholders.strings",
         plistlib.dumps({"a": "%@ and %2$@ and %1$@ at 100%% %x %", "b": "\u00e9%@\u2713"}))


def binary_plist_seeds():
    """Descriptions the binary_property_list target lays out: offset size, reference size, root entry, then
    records of kind (low 3 bits: 0 raw, 1 UTF-16, 2 ASCII, 3 dictionary, 4 array, 5 an entry into another
    object, 6 a chain of nested arrays; high 5 bits: count width 1 << (n - 1)), length and payload."""
    def record(kind, payload, width=0):
        assert len(payload) < 256
        return bytes([kind | width << 3, len(payload)]) + payload

    def utf16(text, width=0):
        return record(1, text.encode("utf-16-be"), width)

    def ascii(text, width=0):
        return record(2, text.encode(), width)

    def info(name_key="CFBundleName", name="Quillb\u00f6x", width=0):
        return (ascii("CFBundleIdentifier", width) + ascii("ai.quillbox.desktop", width)
                + ascii("CFBundleExecutable", width) + ascii("Quillbox", width)
                + utf16(name_key, width) + utf16(name, width) + record(3, bytes([0, 2, 4, 1, 3, 5]), width))

    def seed_of(name, offset_size, ref_size, root, records):
        seed("binary_property_list", name, bytes([offset_size - 1, ref_size - 1, root]) + records)

    seed_of("info.bin", 1, 1, 6, info())
    seed_of("info-wide-offsets.bin", 16, 12, 6, info())
    seed_of("info-counts-32.bin", 2, 2, 6, info(width=6))
    seed_of("info-counts-32768.bin", 4, 1, 6, info(width=16))
    seed_of("nul-in-key-counts-32.bin", 2, 1, 6, info(name_key="CFBundle\0Name", width=6))
    seed_of("nul-in-string-offsets-9.bin", 9, 3, 6, info(name="Quill\0box"))
    bases = (ascii("QBManifestBases") + ascii("personal") + ascii("https://h/p") + ascii("channel")
             + record(0, b"\x10\x07") + record(3, bytes([1, 3, 2, 4]), 1) + record(3, bytes([0, 5])))
    seed_of("manifest-bases.bin", 1, 1, 6, bases)
    # The info dictionary with a seventh entry, "Nested", whose value is record 8.
    nested = (ascii("CFBundleIdentifier") + ascii("ai.quillbox.desktop") + ascii("CFBundleExecutable")
              + ascii("Quillbox") + ascii("Nested") + record(3, bytes([0, 2, 4, 1, 3, 7])))
    # A chain of 120 arrays whose innermost lists the string "Quillbox".
    seed_of("chain-past-depth.bin", 2, 2, 5, nested + ascii("x") + record(6, bytes([0, 120, 3])))
    # Seven levels of arrays, each listing the next ten times, the last the string "x".
    levels = b"".join(record(4, bytes([8 + i] * 10)) for i in range(6)) + record(4, bytes([6] * 10))
    seed_of("tenfold-levels.bin", 1, 1, 5, nested + ascii("x") + levels)
    # An array that lists itself.
    seed_of("cycle.bin", 1, 1, 5, nested + ascii("x") + record(4, bytes([7])))
    # An entry one byte into the UTF-16 string "\u6f10\u0200\u0000" reads there a string of two
    # units, the first zero.
    seed_of("entry-into-a-string.bin", 1, 1, 3, utf16("\u6f10\u0200\u0000") + record(5, bytes([0, 1]))
            + ascii("k") + record(3, bytes([2, 1])))


def macho_seeds(sample_app):
    def thin(cpu, sub, wide=True, big=False):
        order = ">" if big else "<"
        magic = 0xFEEDFACF if wide else 0xFEEDFACE
        return struct.pack(order + "IIII", magic, cpu, sub, 2).ljust(32 if wide else 28, b"\0")

    def fat(slices, wide=False):
        header = struct.pack(">II", 0xCAFEBABF if wide else 0xCAFEBABE, len(slices))
        body, offset = b"", 4096
        for cpu, sub, data in slices:
            header += (struct.pack(">IIQQII", cpu, sub, offset, len(data), 12, 0) if wide
                       else struct.pack(">IIIII", cpu, sub, offset, len(data), 12))
            body += data.ljust(4096, b"\0")
            offset += 4096
        return header.ljust(4096, b"\0") + body

    seed("executable_architectures", "thin-x86_64", thin(0x01000007, 3))
    seed("executable_architectures", "thin-ppc-big-endian", thin(18, 0, wide=False, big=True))
    seed("executable_architectures", "fat-x86_64-arm64",
         fat([(0x01000007, 3, thin(0x01000007, 3)), (0x0100000C, 0, thin(0x0100000C, 0))]))
    seed("executable_architectures", "fat64-arm64", fat([(0x0100000C, 2, thin(0x0100000C, 2))], wide=True))
    seed("executable_architectures", "elf-sample-app-header", sample_app.read_bytes()[:64])
    seed("executable_architectures", "fat-header-cut-short", b"\xca\xfe\xba\xbe\0")


def image_seeds(work):
    tiny_executable = work / "tiny-executable"
    tiny_executable.write_bytes((FIXTURE.parent / "sample_app").read_bytes()[:64])
    for name, options in [("payload-iso", []), ("payload-tar", ["--format", "tar"]),
                          ("app-symlink-tar", ["--format", "tar", "--variant", "app-symlink"]),
                          ("escape-tar", ["--variant", "escape"])]:
        image = work / name
        run(FIXTURE, "payload", "--out", image, "--executable", tiny_executable, *options)
        data = image.read_bytes()
        seed("disk_image", name, trimmed_tar(data) if "tar" in name else data)
    kinds = subprocess.run([FIXTURE, "variants"], check=True, capture_output=True, text=True).stdout
    for line in kinds.splitlines():
        if line.startswith("hostile-image "):
            kind = line.split()[1]
            image = work / ("hostile-" + kind)
            run(FIXTURE, "hostile-image", "--kind", kind, "--out", image)
            seed("disk_image", "hostile-" + kind, trimmed_tar(image.read_bytes()))
    # A member, then a pax extended header announcing 100 bytes that never come.
    member = work / "member.tar"
    run(FIXTURE, "hostile-image", "--kind", "setuid", "--out", member)
    pax = tarfile.TarInfo("./PaxHeaders/x")
    pax.type, pax.size, pax.mtime = tarfile.XHDTYPE, 100, 1700000000
    pax = pax.tobuf(format=tarfile.USTAR_FORMAT)[:512]
    seed("disk_image", "truncated-pax-header.tar", member.read_bytes()[:1024] + pax)
    # The record of a completed attach.
    mount_point = work / "mnt"
    mount_point.mkdir()
    run(HELPERS / "hdiutil", "attach", "-mountpoint", mount_point, work / "payload-tar")
    seed("mount_record", "attached-payload", (work / ".mnt.hdiutil-attached").read_bytes())
    run(HELPERS / "hdiutil", "detach", mount_point)
    seed("mount_record", "attaching", "quillbox-attach 2\n2049 131074 755\n")


def signature_seeds(work):
    ca, intermediate = work / "ca", work / "intermediate"
    run(FIXTURE, "ca", "--out", ca, "--cn", ANCHOR_NAME, "--keep")
    run(FIXTURE, "ca", "--out", intermediate, "--cn", "Quillbox Fuzz Intermediate", "--issuer", ca, "--keep")
    run(FIXTURE, "cert", "--issuer", intermediate, "--team", TEAM, "--out", work / "team")
    shutil.copyfile(ca / "ca.pem", HERE / "cms_signature_anchors.pem")

    def signed(name, *options):
        app = work / (name + ".app")
        run(FIXTURE, "app", "--out", app, "--variant", "unsigned", "--executable", work / "tiny-executable",
            *options)
        return app

    nested = signed("nested", "--nested")
    for app in (nested / "Contents/Library/LoginItems/Quillbox Helper.app", nested):
        run(HELPERS / "codesign", "--sign", work / "team/team.key", "--cert", work / "team/team.pem",
            "--chain", intermediate / "ca.pem", app)
    untrusted = signed("untrusted")
    run(FIXTURE, "cert", "--issuer", work / "intermediate", "--team", "QB BAD\x7f", "--out", work / "odd")
    run(HELPERS / "codesign", "--sign", work / "odd/team.key", "--cert", work / "odd/team.pem", untrusted)
    for name, app in [("nested-signed-through-intermediate", nested),
                      ("helper", nested / "Contents/Library/LoginItems/Quillbox Helper.app"),
                      ("no-chain-odd-team", untrusted)]:
        signature = (app / "Contents/_CodeSignature/CodeSignature").read_bytes()
        seal = (app / "Contents/_CodeSignature/CodeResources").read_bytes()
        seed("cms_signature", name, struct.pack(">H", len(signature)) + signature + seal)
        seed("bundle_seal", name, seal)
    seed("bundle_seal", "odd-names", "quillbox-seal 1\n. d 0555 -\nA%20b%25 f 0444 00ff\nA%20b%25/x l 07777 ../..\n"
         "Z.app d 0555 -\nZ.app/Contents/Info.plist f 0444 ab\n")
    seed("payload_build_info", "fixture.json", (nested / "Contents/Resources/build-info.json").read_bytes())
    plist_seeds((nested / "Contents/Info.plist").read_bytes())


def main():
    for tool in (FIXTURE, HELPERS / "hdiutil", HELPERS / "codesign"):
        if not tool.exists():
            sys.exit(f"{tool} is missing: build the normal tree first (scripts/build {BUILD})")
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)
        json_seeds()
        digest_seeds()
        telemetry_answer_seeds()
        binary_plist_seeds()
        url_seeds()
        http_seeds()
        macho_seeds(FIXTURE.parent / "sample_app")
        image_seeds(work)
        signature_seeds(work)
        subprocess.run(["chmod", "-R", "u+w", temporary], check=False)


if __name__ == "__main__":
    main()
