/*
 * Runs a small HTTPS responder on one background thread of the calling process. The constructor
 * makes the certificate, sets the environment its clients read, binds a loopback port and only
 * then starts the thread, which handles one connection at a time: handshake, request head, stored
 * bytes, close. Both threads touch the stored response, so a mutex guards it. The destructor ends
 * the accept loop and joins the thread before releasing the socket and the TLS context.
 */
#include "loopback_tls_server.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qb::fuzz {
namespace {

constexpr timeval kReadTimeout{2, 0};  // a client that stops talking cannot hold the server
// Tested before each read of up to 4096 bytes, so a request can grow to at most 65535 + 4096 =
// 69631 bytes.
constexpr std::size_t kRequestHeadLimit = std::size_t{64} << 10;

[[noreturn]] void failed(const char* what)
{
    throw std::runtime_error(std::string("loopback TLS server: ") + what);
}

// A self-signed certificate for localhost and 127.0.0.1, its key, and the
// certificate as a PEM file for the client.
void makeIdentity(SSL_CTX* context, const std::filesystem::path& pem)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) failed("no key");
    // Version numbers count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extensionContext;
    X509V3_set_ctx(&extensionContext, certificate, certificate, nullptr, nullptr, 0);
    // url() names the host by address, and clients match an address against IP entries, not DNS
    // ones, so both are listed.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensionContext, nid, value);
        // X509_add_ext stores a copy, so the extension is still ours to free.
        if (!extension || !X509_add_ext(certificate, extension, -1)) failed("no certificate extension");
        X509_EXTENSION_free(extension);
    }
    // Signing comes after every field and extension is set, since the signature covers them. The
    // context takes its own references, so both objects can be freed below.
    if (!X509_sign(certificate, key, EVP_sha256()) || SSL_CTX_use_certificate(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1)
        failed("no certificate");
    FILE* file = std::fopen(pem.c_str(), "w");
    if (!file || !PEM_write_X509(file, certificate)) failed("cannot write the certificate");
    std::fclose(file);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

}  // namespace

LoopbackTlsServer::LoopbackTlsServer(const std::filesystem::path& folder)
{
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) failed("no TLS context");
    const auto pem = folder / "loopback-server.pem";
    makeIdentity(context_, pem);
    setenv("SSL_CERT_FILE", pem.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", "127.0.0.1", 1);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        failed("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackTlsServer::~LoopbackTlsServer()
{
    // Set before the shutdown, so a thread busy in answer() also leaves the loop afterwards. The
    // listener is closed only after the join, while no accept can still use its number.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(listener_);
    SSL_CTX_free(context_);
}

std::string LoopbackTlsServer::url(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackTlsServer::setResponse(std::string_view bytes)
{
    const std::lock_guard guard(lock_);
    response_ = bytes;
}

void LoopbackTlsServer::serve()
{
    while (!stopping_) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINVAL) return;  // shut down
            continue;
        }
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
        answer(connection);
        close(connection);
    }
}

void LoopbackTlsServer::answer(int connection)
{
    const std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context_), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1) return;
    std::string request;
    char buffer[4096];
    // Searches everything received so far, because the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestHeadLimit) {
        const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string response;
    {
        // Copies under the lock, so a slow client does not hold up setResponse.
        const std::lock_guard guard(lock_);
        response = response_;
    }
    // An empty response skips the loop, and the client sees only the close.
    for (std::size_t done = 0; done < response.size();) {
        const int wrote =
            SSL_write(ssl.get(), response.data() + done, static_cast<int>(response.size() - done));
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
    // Sends close_notify, which marks the end of the data as deliberate, not a truncation.
    SSL_shutdown(ssl.get());
}

}  // namespace qb::fuzz
