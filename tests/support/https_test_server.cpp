/*
 * Runs a Python HTTPS server as a child process and steers it over two pipes: a command is one
 * line of JSON on the child's input, its reply one line on the child's output. The constructor
 * makes the certificates first, because the child is started with their paths, and then waits for
 * the line that names the port. Routing, holding and reading back requests go through command(),
 * whose lock keeps replies matched to commands. The destructor ends the child before it restores
 * the environment and deletes the folder.
 */
#include "support/https_test_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/spawn_arguments.h"

extern char** environ;

namespace qb::test {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kPatternModulus = 251;  // as in https_test_server.py

// Runs a tool quietly and fails the fixture when it fails.
void runQuietly(std::vector<std::string> args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto argv = argvOf(args);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno, so rc is what goes into the
    // exception.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + args[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too; WEXITSTATUS means something only after WIFEXITED.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        throw std::runtime_error("test fixture command failed: " + line);
    }
}

// A pipe may take only part of the text, so the loop goes on from the first unwritten byte and
// retries when a signal interrupts it.
void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to test server");
        done += static_cast<size_t>(n);
    }
}

std::string readLine(FILE* stream)
{
    std::string line;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(stream)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // End of file with nothing read means the server has gone; an empty line ended by a newline is
    // still a valid result.
    if (c == EOF && line.empty()) throw std::runtime_error("the test server closed its output");
    return line;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        // A string_view need not end in a null byte, so the sizes are compared first and
        // strncasecmp is bounded by them. Without the size test, "Content" would match
        // "Content-Type".
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(const Options& options)
{
    // mkdtemp replaces the six X characters in place, so the string holds the real folder name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "https-test-server-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    directory_ = pattern;
    makeCertificates(options);

    if (options.trustCa) {
        // The old value is copied before setenv replaces it. An empty optional records that the
        // variable was unset, which the destructor must tell apart from set but empty.
        if (const char* previous = std::getenv("SSL_CERT_FILE")) previousCertFile_ = previous;
        setenv("SSL_CERT_FILE", caCertificate_.c_str(), 1);
        setCertFile_ = true;
    }

    int input[2];
    int output[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write
    // end of its own input, closing toServer_ would never give it end of file. The dup2 actions
    // below make copies on 0 and 1 that survive the exec.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> args{
        kPython,      std::string(QB_SOURCE_DIR) + "/tests/support/https_test_server.py",
        "--cert",     (directory_ / "server.pem").string(),
        "--key",      (directory_ / "server.key").string(),
        "--lifetime", std::to_string(options.lifetime.count())};
    auto argv = argvOf(args);
    const int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; with output[1] still open here, readLine would block
    // instead of seeing end of file when the server dies.
    close(input[0]);
    close(output[1]);
    toServer_ = input[1];
    fromServer_ = fdopen(output[0], "r");
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn the test server");

    // Blocks until the server reports its port, so no command is sent before it is up. "PORT
    // 40123" gives 40123, the text after the five characters of the prefix.
    const std::string first = readLine(fromServer_);
    if (!first.starts_with("PORT "))
        throw std::runtime_error("unexpected first line from the test server: " + first);
    port_ = std::stoi(first.substr(5));
}

HttpsTestServer::~HttpsTestServer()
{
    if (toServer_ >= 0) {
        // Closing its input ends the server; answers still queued are dropped.
        close(toServer_);
    }
    if (pid_ > 0) {
        int status = 0;
        bool ended = false;
        // Polls 200 times with 10 ms between, so the server has about two seconds to leave by
        // itself before SIGKILL. Either way waitpid reaps it and no zombie remains.
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // This also closes the descriptor that fdopen took over.
    if (fromServer_) fclose(fromServer_);
    if (setCertFile_) {
        if (previousCertFile_)
            setenv("SSL_CERT_FILE", previousCertFile_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void HttpsTestServer::makeCertificates(const Options& options)
{
    const auto dir = directory_;
    caCertificate_ = dir / "ca.pem";
    {
        // The inner scope closes, and so flushes, this file before openssl reads it below.
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=" << options.subjectAltNames << "\n"
            << "basicConstraints=critical,CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    // A self-signed CA made anew for each object. -nodes leaves the key unencrypted, so openssl
    // never asks for a passphrase.
    runQuietly({kOpenssl,
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                (dir / "ca.key").string(),
                "-out",
                caCertificate_.string(),
                "-days",
                "2",
                "-subj",
                "/CN=Quillbox Test CA",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes the server's key and an unsigned request; the names the server answers to are not in
    // it but come from server.ext at signing.
    runQuietly({kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(),
                "-subj", "/CN=Quillbox Test Server"});
    // The CA signs the request. -extfile is what puts the subjectAltName into the certificate, and
    // clients check host names against that.
    runQuietly({kOpenssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA",
                caCertificate_.string(), "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out",
                (dir / "server.pem").string(), "-days", "2", "-extfile", (dir / "server.ext").string()});
}

std::string HttpsTestServer::url(std::string_view path, std::string_view host) const
{
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::string HttpsTestServer::statusLinePath(std::string_view statusLine, std::string_view body)
{
    // Both values are encoded, so a space, "&" or line break in them cannot split the query:
    // "HTTP/1.1 200 OK" becomes "HTTP%2F1.1%20200%20OK".
    std::string path = "/status-line?line=" + queryValue(statusLine);
    if (!body.empty()) path += "&body=" + queryValue(body);
    return path;
}

std::string HttpsTestServer::queryValue(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size())).toPercentEncoding().toStdString();
}

std::string HttpsTestServer::command(const std::string& line)
{
    // Held over both the write and the read, so two threads cannot take each other's replies.
    std::lock_guard guard(lock_);
    writeAll(toServer_, line + "\n");
    return readLine(fromServer_);
}

void HttpsTestServer::route(const std::string& path, int status, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::chrono::milliseconds delay)
{
    nlohmann::json headerList = nlohmann::json::array();
    // Pairs in an array, not an object, keep the order of the headers and allow the same name
    // twice.
    for (const auto& [name, value] : headers) headerList.push_back({name, value});
    const nlohmann::json cmd{{"cmd", "route"}, {"path", path},          {"status", status},
                             {"body", body},   {"headers", headerList}, {"delay_ms", delay.count()}};
    // dump() without an indent writes a single line and escapes line breaks inside strings, as the
    // line-based exchange requires.
    sendRoute(cmd.dump());
}

void HttpsTestServer::routeCompressed(const std::string& path, const std::string& body,
                                      const std::string& contentEncoding)
{
    const nlohmann::json cmd{
        {"cmd", "route"}, {"path", path}, {"status", 200}, {"body", body}, {"encoding", contentEncoding}};
    sendRoute(cmd.dump());
}

void HttpsTestServer::routeFile(const std::string& path, const std::filesystem::path& file,
                                std::int64_t bytesPerSecond)
{
    const nlohmann::json cmd{
        {"cmd", "route"}, {"path", path}, {"file", file.string()}, {"rate", bytesPerSecond}};
    sendRoute(cmd.dump());
}

void HttpsTestServer::sendRoute(const std::string& routeCommand)
{
    const auto reply = nlohmann::json::parse(command(routeCommand));
    // A reply without "ok" counts as a refusal, so a bad route fails at the call that set it up.
    if (!reply.value("ok", false)) throw std::runtime_error("test server refused the route: " + reply.dump());
}

void HttpsTestServer::hold(const std::string& path)
{
    sendRoute(nlohmann::json{{"cmd", "hold"}, {"path", path}}.dump());
}

void HttpsTestServer::release(const std::string& path)
{
    sendRoute(nlohmann::json{{"cmd", "release"}, {"path", path}}.dump());
}

std::vector<RecordedRequest> HttpsTestServer::requests()
{
    const auto reply = nlohmann::json::parse(command(R"({"cmd":"requests"})"));
    std::vector<RecordedRequest> result;
    for (const auto& r : reply.at("requests")) {
        RecordedRequest request;
        request.method = r.at("method").get<std::string>();
        request.path = r.at("path").get<std::string>();
        for (const auto& h : r.at("headers"))
            request.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        // The body arrives as base64, since a JSON string cannot carry arbitrary bytes.
        const auto body = QByteArray::fromBase64(QByteArray::fromStdString(r.at("body").get<std::string>()));
        request.body = body.toStdString();
        result.push_back(std::move(request));
    }
    return result;
}

// The reply is dropped but must still be read, or the next command would take it for its own.
void HttpsTestServer::clearRequests() { command(R"({"cmd":"clear"})"); }

std::string HttpsTestServer::generatedBody(std::int64_t offset, std::int64_t length)
{
    std::string body(static_cast<size_t>(length), '\0');
    for (std::int64_t i = 0; i < length; ++i)
        body[static_cast<size_t>(i)] = static_cast<char>((offset + i) % kPatternModulus);
    return body;
}

}  // namespace qb::test
