#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/base/fs.hpp"
#include "core/base/fs_by_path.hpp"
#include "tests/support/make_temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qob::tests::support {

struct TestServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  std::string scheme = "http";
  std::string dir;  // holds the CA file of a tls server
  std::string ca_file;
};

TestServer::TestServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestServer::~TestServer() {
  if (state_->server) state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  if (!state_->dir.empty()) (void)base::fs::RemoveAll(state_->dir);
}

std::unique_ptr<TestServer> TestServer::Start(const Options& options, Handler handler) {
  auto state = std::make_unique<State>();
  // Owned from here on, so that every failure below cleans up.
  std::unique_ptr<TestServer> out(new TestServer(std::move(state)));
  State& s = *out->state_;
  if (options.tls) {
    const std::string ca_name = options.name + " CA";
    TestPKI pki = MakeTestPKI(ca_name.c_str(), options.address.c_str());
    if (!pki.ca) return nullptr;
    base::Result<std::string> dir = qob::tests::support::MakeTempDir("", "qob-test-server-");
    if (!dir) {
      ADD_FAILURE() << dir.error().message();
      return nullptr;
    }
    s.dir = *dir;
    s.ca_file = *dir + "/ca.pem";
    if (base::Error err = base::fs::WriteFile(s.ca_file, ToPem(pki.ca.get()))) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    s.server = std::make_unique<httplib::SSLServer>(pki.server_cert.get(), pki.server_key.get());
    s.scheme = "https";
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) {
    ADD_FAILURE() << options.name << ": server not valid";
    return nullptr;
  }
  httplib::Server& server = *s.server;
  server.set_keep_alive_timeout(1);
  // Registries keep a connection for any number of requests (the library's
  // default closes it after 5).
  server.set_keep_alive_max_count(1u << 20);
  // Head and body go out as separate writes: without this, Nagle's
  // algorithm and delayed acknowledgements stall each answer.
  server.set_tcp_nodelay(true);
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  s.port = server.bind_to_any_port(options.address);
  if (s.port <= 0) {
    ADD_FAILURE() << options.name << ": cannot bind " << options.address;
    return nullptr;
  }
  // The accept loop makes its task queue once it counts as running (from
  // then on stop() ends it): that call tells this thread it may go on.
  auto running = std::make_shared<std::promise<void>>();
  std::future<void> started = running->get_future();
  server.new_task_queue = [running, make_queue = server.new_task_queue] {
    httplib::TaskQueue* queue = make_queue();
    running->set_value();
    return queue;
  };
  s.thread = std::thread([&server] { server.listen_after_bind(); });
  if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      !server.is_running()) {
    ADD_FAILURE() << options.name << ": server did not start";
    return nullptr;
  }
  return out;
}

int TestServer::port() const { return state_->port; }
const std::string& TestServer::scheme() const { return state_->scheme; }
const std::string& TestServer::ca_file() const { return state_->ca_file; }

}  // namespace qob::tests::support
