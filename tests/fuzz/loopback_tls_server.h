#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qb::fuzz {

// A TLS server on 127.0.0.1 that answers every request with the same raw
// bytes and then closes the connection. Its self-signed certificate for
// "localhost" becomes the process's only trust anchor; addresses of other
// hosts go through a proxy that is not there, so a redirect reaches nothing
// but this server.
class LoopbackTlsServer {
public:
    explicit LoopbackTlsServer(const std::filesystem::path& folder);
    ~LoopbackTlsServer();
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    std::string url(std::string_view path) const;
    void setResponse(std::string_view bytes);

private:
    void serve();
    void answer(int connection);

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::string response_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qb::fuzz
