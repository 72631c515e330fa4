#include "fenlatch_test/https_file_server.hpp"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tls_certificate.hpp"

namespace fenlatch_test {

struct HttpsFileServer::Impl {
  struct Entry {
    std::string body;
    int status = 200;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> hold_after;
  };

  TempDir dir;
  std::filesystem::path cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, Entry> files;
  std::map<std::string, int> counts;

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++counts[req.path];
    auto it = files.find(req.path);
    if (it == files.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const Entry entry = it->second;
    if (entry.delay.count() > 0) stop_cv.wait_for(lock, entry.delay, [this] { return stopping; });
    res.status = entry.status;
    if (entry.hold_after && *entry.hold_after < entry.body.size()) {
      const std::size_t sent = *entry.hold_after;
      auto body = std::make_shared<const std::string>(entry.body);
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [this, body, sent](std::size_t offset, std::size_t /*length*/, httplib::DataSink& sink) {
            if (offset < sent) return sink.write(body->data() + offset, sent - offset);
            std::unique_lock held(mu);
            stop_cv.wait(held, [this] { return stopping; });
            return false;
          });
      return;
    }
    res.set_content(entry.body, "application/octet-stream");
  }
};

HttpsFileServer::HttpsFileServer() : impl_(std::make_unique<Impl>()) {
  if (auto made = make_test_certificate(impl_->dir.path(), "localhost"); !made) {
    throw std::runtime_error("HTTPS file server: " + made.error().message);
  }
  impl_->cert = impl_->dir / "cert.pem";
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.c_str(), (impl_->dir / "key.pem").c_str());
  if (!impl_->server->is_valid())
    throw std::runtime_error("HTTPS file server: the certificate was not accepted");
  auto& svr = *impl_->server;
  // One request per connection, so that stop() never waits on a kept-alive one.
  svr.set_keep_alive_max_count(1);
  // A client under the sanitizers on a loaded machine can take seconds over
  // its handshake and request; the library's 5 s would drop it first.
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(60, 0);
  svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("HTTPS file server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  wait_until([&svr] { return svr.is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

HttpsFileServer::~HttpsFileServer() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsFileServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard g(impl_->mu);
  auto& e = impl_->files[path];
  e.body = std::move(body);
  e.status = status;
}

void HttpsFileServer::stall(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard g(impl_->mu);
  impl_->files[path].delay = delay;
}

void HttpsFileServer::hold_after(const std::string& path, std::size_t sent) {
  std::lock_guard g(impl_->mu);
  impl_->files[path].hold_after = sent;
}

int HttpsFileServer::requests(const std::string& path) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

int HttpsFileServer::port() const { return impl_->port; }

std::string HttpsFileServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

const std::filesystem::path& HttpsFileServer::cert_path() const { return impl_->cert; }

}  // namespace fenlatch_test
