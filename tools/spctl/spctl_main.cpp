// Stand-in for the security assessment tool: spctl --assess --type execute APP
// accepts (quietly, exit 0) only an app whose signature verifies against the
// trust anchors, deeply and strictly, and whose main executable is sealed.
#include <cstdio>
#include <string>
#include <vector>

#include "common/bundle_signature.h"
#include "common/own_location.h"
#include "common/printable_text.h"

namespace {

// Distinct from the usage status, so a caller can tell a rejected app from a wrong command line.
constexpr int kRejected = 3;
constexpr int kUsage = 2;

constexpr const char* kUsageText = "Usage: spctl --assess --type execute [-v] <path>...\n";

int usage()
{
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Why the app is not accepted, or empty when it is.
std::string assess(const std::string& path, std::string& origin)
{
    qbtools::VerifiedSignature signature;
    try {
        // A SignatureError becomes one fixed reason and its details are dropped. Exceptions of
        // other types are not caught here.
        signature = qbtools::verifyBundleSignature(path, qbtools::trustAnchorsPath(), {true, true});
    } catch (const qbtools::SignatureError&) {
        return "no usable signature";
    }
    const auto& executable = signature.executable;
    // The name has to be a single path component, because it is appended to Contents/MacOS/ below.
    // A value such as "../Resources/tool" would point outside that directory.
    if (!executable || executable->empty() || *executable == "." || *executable == ".." ||
        executable->find('/') != std::string::npos)
        return "the app names no main executable";
    const auto* entry = signature.seal.find("Contents/MacOS/" + *executable);
    // The seal has to list a regular file with at least one execute bit: mode 0755 passes, while
    // 0644 & 0111 is 0 and is rejected.
    if (!entry || entry->kind != 'f' || !(entry->mode & 0111)) return "the main executable is not sealed";
    // Set only on acceptance; a signature without authorities leaves it empty.
    origin = signature.authorities.empty() ? std::string() : signature.authorities.front();
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    bool assessing = false;
    bool verbose = false;
    std::string type;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return std::fputs(kUsageText, stdout) < 0 ? kUsage : 0;
        if (arg == "--assess" || arg == "-a")
            assessing = true;
        else if ((arg == "--type" || arg == "-t") && i + 1 < argc)
            type = argv[++i];
        else if (arg == "-v" || arg == "--verbose")
            verbose = true;
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else
            paths.push_back(arg);
    }
    if (!assessing || type != "execute" || paths.empty()) return usage();

    // Every path is assessed even after a rejection, and a later acceptance does not reset the
    // status: one rejected app among several makes the exit status 3.
    int status = 0;
    for (const auto& path : paths) {
        std::string origin;
        const std::string reason = assess(path, origin);
        if (!reason.empty()) {
            std::fprintf(stderr, "%s: rejected\n", qbtools::printableText(path).c_str());
            // The reason is one of the fixed texts from assess, so unlike the path it needs no
            // printableText.
            std::fprintf(stderr, "source=%s\n", reason.c_str());
            status = kRejected;
        } else if (verbose) {
            std::fprintf(stderr, "%s: accepted\n", qbtools::printableText(path).c_str());
            std::fprintf(stderr, "origin=%s\n", qbtools::printableText(origin).c_str());
        }
    }
    return status;
}
