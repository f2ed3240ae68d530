// Stand-in for the code-signing tool: --verify [--deep] [--strict], -d
// (display the identity of a verified signature), and our own --sign form
// (--sign KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--deep]). Every path
// and message is printed through printableText: the output is UTF-8 text
// whatever bytes a path holds.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bundle_signature.h"
#include "common/bundle_signing.h"
#include "common/own_location.h"
#include "common/printable_text.h"

namespace {

// Exit status for a path that could not be verified, displayed or signed; kUsage is for a command
// line that parse refuses.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One parsed command line. parse hands it out only when exactly one of verify, display and signKey
// is set, paths is not empty, and a signKey comes with a certificate, so the functions below do
// not check this again.
struct Options {
    bool verify = false;
    bool display = false;
    std::optional<std::string> signKey;
    std::optional<std::string> certificate;
    std::optional<std::string> chain;
    bool deep = false;
    bool strict = false;
    // Above 0, verify and sign also report success; display prints the same lines whatever the
    // value.
    int verbose = 0;
    std::vector<std::string> paths;
};

constexpr const char* kUsageText =
    "Usage: codesign --verify [--deep] [--strict] [-v] <path>...\n"
    "       codesign -d [--verbose=N] <path>...\n"
    "       codesign --sign <key.pem> --cert <cert.pem> [--chain <chain.pem>] [--deep] <path>...\n";

// Returns the status so that main can pass it straight on.
int usage()
{
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Parses the platform tool's flags; -v means --verify only when no other
// operation is named, and verbosity otherwise.
std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    // Counted apart from verbose, because what a v means depends on flags that may come after it.
    int shortV = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as it stands, even one that starts with a dash, and moves i on
        // so that the loop does not parse it again. With no argument left it gives nullopt, which
        // makes the parse fail.
        const auto value = [&]() -> std::optional<std::string> {
            return i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
        };
        if (arg == "--verify") {
            options.verify = true;
        } else if (arg == "--display") {
            options.display = true;
        } else if (arg == "--deep") {
            options.deep = true;
        } else if (arg == "--strict" || arg.starts_with("--strict=")) {
            options.strict = true;
        } else if (arg == "--verbose") {
            ++options.verbose;
        } else if (arg.starts_with("--verbose=")) {
            try {
                // 10 is the length of --verbose=. stoi throws when there is no number or it does
                // not fit an int, and both end as a usage error. The number replaces what earlier
                // --verbose flags counted.
                options.verbose = std::stoi(arg.substr(10));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (arg == "--sign" || arg == "-s") {
            if (!(options.signKey = value())) return std::nullopt;
        } else if (arg == "--cert") {
            if (!(options.certificate = value())) return std::nullopt;
        } else if (arg == "--chain") {
            if (!(options.chain = value())) return std::nullopt;
        } else if (arg == "--force" || arg == "-f") {
            // Signing always replaces an earlier signature.
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // Letters can be joined: -dvv sets display and counts two v's. One unknown letter
            // refuses the whole command line. -s takes a value, so it is matched above, as an
            // argument of its own.
            for (const char flag : arg.substr(1)) {
                if (flag == 'd')
                    options.display = true;
                else if (flag == 'v')
                    ++shortV;
                else if (flag == 'f')
                    continue;
                else
                    return std::nullopt;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone dash ends here as well, so a path that starts with a dash has to be written
            // with a leading ./ instead.
            return std::nullopt;
        } else {
            options.paths.push_back(arg);
        }
    }
    if (!options.display && !options.signKey && shortV > 0) {
        options.verify = true;
        --shortV;
    }
    options.verbose += shortV;
    // Each flag adds 0 or 1, so naming two operations, such as --verify with -d, gives 2 and is
    // refused, as is naming none.
    const int operations = options.verify + options.display + (options.signKey ? 1 : 0);
    if (operations != 1 || options.paths.empty() || (options.signKey && !options.certificate))
        return std::nullopt;
    return options;
}

using qbtools::printableText;

// Prints the headline first, then the error's details one to a line, such as the changed files or
// the nested bundle concerned.
void report(const std::string& path, const qbtools::SignatureError& error)
{
    std::fprintf(stderr, "%s: %s\n", printableText(path).c_str(), printableText(error.what()).c_str());
    for (const auto& line : error.details()) std::fprintf(stderr, "%s\n", printableText(line).c_str());
}

int verify(const Options& options, const std::string& path)
{
    try {
        // The braces fill the options by position, strict before deep, so changing the order of
        // those members would swap them here without an error.
        qbtools::verifyBundleSignature(path, qbtools::trustAnchorsPath(), {options.strict, options.deep});
    } catch (const qbtools::SignatureError& error) {
        report(path, error);
        return kFailed;
    }
    if (options.verbose > 0) {
        std::fprintf(stderr, "%s: valid on disk\n", printableText(path).c_str());
        std::fprintf(stderr, "%s: satisfies its Designated Requirement\n", printableText(path).c_str());
    }
    return 0;
}

// Like the platform tool, a display checks the signature and its chain but
// does not hash the bundle's resources again: that is --verify's job.
int display(const std::string& path)
{
    qbtools::VerifiedSignature signature;
    try {
        // strict still refuses extra names in the signature directory and links that lead outside
        // the bundle. With resources off, Info.plist is the one file compared with the seal.
        signature = qbtools::verifyBundleSignature(path, qbtools::trustAnchorsPath(),
                                                   {.strict = true, .deep = false, .resources = false});
    } catch (const qbtools::SignatureError& error) {
        report(path, error);
        return kFailed;
    }
    // A bundle whose Info.plist names no executable is still displayed, with a path that ends in
    // MacOS/.
    const std::string executable = signature.executable ? *signature.executable : std::string();
    std::fprintf(stderr, "Executable=%s\n", printableText(path + "/Contents/MacOS/" + executable).c_str());
    std::fprintf(stderr, "Identifier=%s\n", printableText(signature.identifier).c_str());
    std::fprintf(stderr, "Format=app bundle with generic\n");
    std::fprintf(stderr, "Hash type=sha256 size=32\n");
    // This is the SHA-256 of the seal's text, not of the executable.
    std::fprintf(stderr, "CDHash=%s\n", signature.sealDigest.c_str());
    std::fprintf(stderr, "Signature size=%zu\n", signature.signatureSize);
    for (const auto& authority : signature.authorities)
        std::fprintf(stderr, "Authority=%s\n", printableText(authority).c_str());
    std::fprintf(stderr, "Info.plist entries=%zu\n", signature.infoPlistEntries);
    std::fprintf(stderr, "TeamIdentifier=%s\n", signature.teamIdentifier.c_str());
    // Counts all sealed entries, so directories and links are in the number too.
    std::fprintf(stderr, "Sealed Resources version=2 files=%zu\n", signature.seal.entries().size());
    return 0;
}

int sign(const Options& options, const std::string& path)
{
    try {
        // parse has made sure that the certificate is there, so both dereferences hold; the chain
        // may be absent and is passed on as an optional.
        qbtools::signBundle(path, {*options.signKey, *options.certificate, options.chain}, options.deep);
    } catch (const qbtools::ToolError& error) {
        std::fprintf(stderr, "%s: %s\n", printableText(path).c_str(), printableText(error.what()).c_str());
        return kFailed;
    }
    if (options.verbose > 0)
        std::fprintf(stderr, "%s: signed app bundle with generic\n", printableText(path).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Looked for before parsing and at any position, so --help wins over unknown options and even
    // over its place as a value, as in --sign --help.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help") return std::fputs(kUsageText, stdout) < 0 ? kFailed : 0;
    const auto options = parse(argc, argv);
    if (!options) return usage();
    int status = 0;
    // A failing path does not stop the ones after it. The status is that of the last failure, and
    // a later success does not reset it.
    for (const auto& path : options->paths) {
        const int result = options->signKey   ? sign(*options, path)
                           : options->display ? display(path)
                                              : verify(*options, path);
        if (result != 0) status = result;
    }
    return status;
}
