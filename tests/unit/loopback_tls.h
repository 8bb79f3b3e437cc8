#pragma once
// Loopback servers for certificate tests: TLS with a certificate made on the
// spot that ends a given number of seconds from now, plain TCP, or a server
// that accepts and never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace tolvane::testing {

// ---- certificates and servers ----------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A self-signed certificate that ends `seconds_left` seconds from now.
inline std::unique_ptr<SSL_CTX, CtxFree> make_server_context(long seconds_left) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EVP_EC_gen");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting sixty days back lets `seconds_left` be negative: -3600 gives a certificate that
    // ended an hour ago yet still has its start before its end.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds_left);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers the fields set above; success returns the
    // signature's length, not 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");

    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so `cert` and `key` may be released on return.
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        throw std::runtime_error("SSL_CTX set-up");
    }
    return ctx;
}

enum class Serve { Tls, Plain, Stall };

// A loopback server on a free port that serves connections one after the
// other on its own thread until destroyed.
class LoopbackServer {
public:
    LoopbackServer(Serve mode, long seconds_left = 0) : mode_(mode) {
        if (mode == Serve::Tls) ctx_ = make_server_context(seconds_left);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Port 0 lets the kernel pick a free one, which getsockname then writes back into `addr`.
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("listen");
        }
        port_ = ntohs(addr.sin_port);
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Started last, since loop() uses the context, the listening socket and the pipe.
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() {
        char byte = 1;
        ssize_t ignored = write(stop_pipe_[1], &byte, 1);
        (void)ignored;
        // Joined before the closes, so the thread never polls a closed or reused descriptor.
        thread_.join();
        close(listen_fd_);
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
    }
    int port() const { return port_; }

private:
    // Waits for `fd` or the stop byte; false once stopping.
    bool wait_readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // An interrupted poll is repeated; with no timeout it cannot return 0.
        while (poll(fds, 2, -1) < 0) {
        }
        // Stopping wins even when `fd` is ready as well.
        return (fds[1].revents & POLLIN) == 0;
    }

    void loop() {
        while (wait_readable(listen_fd_)) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
        }
    }

    void serve(int fd) {
        switch (mode_) {
            case Serve::Stall:
                // Both poll entries are the stop pipe here, so a client that sends data or hangs
                // up does not end the wait.
                wait_readable(stop_pipe_[0]);  // hold the connection, say nothing
                return;
            case Serve::Plain: {
                const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
                // Sent without reading the request, so a TLS client meets plain text in its
                // handshake; the -1 drops the terminating zero.
                ssize_t ignored = write(fd, reply, sizeof reply - 1);
                (void)ignored;
                return;
            }
            case Serve::Tls: {
                // TLS reads do not watch the stop pipe, so this limit of five seconds per read
                // keeps a silent client from holding up the join.
                timeval limit{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(ctx_.get());
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    char buffer[256];
                    // Discards what the client sends until it closes, fails or stays silent past
                    // the limit.
                    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                    }
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                return;
            }
        }
    }

    Serve mode_;
    // Null unless the mode is Tls.
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    int listen_fd_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound but never put into listening, so connecting to the port is refused; the number must be
    // read before the close.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tolvane::testing
