// A small HTTPS server on 127.0.0.1 for tests: one connection at a time,
// each answered by a handler that writes the raw answer (head and body) and
// may pause between writes. Connections close after each answer. Its
// certificate is its own, made for 127.0.0.1 when the server starts; clients
// trust it through ca_file().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kavro::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;  // the Range header's value
};

class HttpConnection {
 public:
  explicit HttpConnection(SSL* ssl) : ssl_(ssl) {}
  // False once the peer has gone.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    make_certificate();
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The server's certificate, the one authority its clients need.
  std::filesystem::path ca_file() const { return dir_.path() / "cert.pem"; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A plain answer head.
  static std::string head(int code, const std::string& reason, const std::vector<std::string>& headers) {
    std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    for (const auto& x : headers) h += x + "\r\n";
    return h + "Connection: close\r\n\r\n";
  }

 private:
  // A P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
  void make_certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    if (FILE* f = std::fopen(ca_file().c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void serve() {
    // A client that goes mid-answer makes a write fail rather than end the
    // test program (TLS writes cannot ask the socket for that themselves).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1) answer(ssl.get());
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void answer(SSL* ssl) {
    std::string raw;
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    size_t sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = raw.substr(0, sp1);
      req.path = raw.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = 0;
    while ((pos = raw.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      if (raw.compare(pos, 6, "Range:") == 0 || raw.compare(pos, 6, "range:") == 0) {
        size_t end = raw.find("\r\n", pos);
        std::string v = raw.substr(pos + 6, end - pos - 6);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.range = v;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    HttpConnection c(ssl);
    handler_(req, c);
    SSL_shutdown(ssl);
  }

  TempDir dir_;
  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kavro::testing
