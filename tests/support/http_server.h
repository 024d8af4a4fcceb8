// A small HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time,
// each answered by a handler that writes the raw answer (head and body) and
// may pause between writes. Connections close after each answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

struct HttpRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;  // the Range header's value
};

class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // False once the peer has gone.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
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
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::string raw;
      char buf[4096];
      while (raw.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
      HttpConnection c(fd);
      handler_(req, c);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kavro::testing
