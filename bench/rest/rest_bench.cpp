// Benchmark servers for bench/rest/run.sh:
//   rest_bench pipeline PORT   the rest server, router and adapter chain; the
//                              handler sleeps 5 ms on its request thread
//   rest_bench bare PORT       a bare Beast server running the same handler
//                              on its I/O threads (one per core)
//   rest_bench idle N          N idle kept-alive connections to the rest
//                              server; prints the CPU time spent over 10 s
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A thread that runs this serves at most 200 requests a second, so the number of threads running
// handlers sets the limit.
void Work() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

class BenchHandler final : public rest::RestHandler {
 public:
  // Sends the same body and content type as Session::Handle, so that both servers answer alike.
  tazuerr::Err ServeHTTP(rest::ResponseWriter& w, rest::Request&) override {
    Work();
    w.Header().Set("Content-Type", "application/json; charset=UTF-8");
    w.Write("{\"ok\":true}\n");
    return nullptr;
  }
};

rest::HandlerFunc Chain() {
  auto h = rest::Adapt(rest::ErrorHandler(std::make_shared<BenchHandler>()),
                       {rest::ContextErrorAdapter(), rest::Logger(), rest::WithContext()});
  auto router = rest::NewRouter({{"Bench", "POST", "/bench", h}}, false, "");
  return router->AsHandler();
}

rest::Server* g_server = nullptr;

int Pipeline(int port) {
  rest::ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(port);
  // Without the variable the server's own default stays in force.
  if (const char* n = std::getenv("REST_BENCH_IO_THREADS")) o.io_threads = std::atoi(n);
  rest::Server s(o, Chain());
  if (tazuerr::Err e = s.Listen()) {
    std::fprintf(stderr, "%s\n", e->Error().c_str());
    return 1;
  }
  g_server = &s;
  std::signal(SIGTERM, [](int) {});
  std::signal(SIGINT, [](int) {});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread is started here, because new threads inherit the mask. A thread with
  // the signals open could take one in the empty handler, and sigwait would not see it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)s.Shutdown();
  });
  tazuerr::Err e = s.Serve();
  // The stopper uses s and set from this frame, so it must end before the function returns.
  stopper.join();
  (void)e;
  return 0;
}

// A bare Beast server: async, one session per connection, the handler on
// the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Sessions live through the shared_ptr each pending read or write holds. On an error the
  // callback returns without starting another, the last reference goes and the socket closes.
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    // The message is emptied for the next request, but buf_ is kept: it may already hold bytes
    // that follow the previous one.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Handle();
    });
  }

 private:
  // Runs on the I/O thread and holds it for the whole 5 ms, so 8 threads give at most 1600
  // responses a second.
  void Handle() {
    Work();
    res_ = {};
    res_.version(11);
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "application/json; charset=UTF-8");
    res_.body() = "{\"ok\":true}\n";
    res_.keep_alive(req_.keep_alive());
    // Sets Content-Length from the body, so it has to follow the body assignment.
    res_.prepare_payload();
    // res_ is a member because it must outlive the asynchronous write. The next read starts only
    // when the write is done, so one request at a time uses req_ and res_.
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// Each accept starts the next one, also after an error. The callback keeps references, so a and
// ioc must outlive the loop. The strand keeps one session's callbacks from running at once on two
// threads.
void Accept(tcp::acceptor& a, asio::io_context& ioc) {
  a.async_accept(asio::make_strand(ioc), [&a, &ioc](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Read();
    }
    Accept(a, ioc);
  });
}

int Bare(int port) {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  asio::io_context ioc(n);
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  a.listen(4096);
  Accept(a, ioc);
  asio::signal_set sig(ioc, SIGINT, SIGTERM);
  sig.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::vector<std::thread> ts;
  // Starts at 1 because the main thread runs the loop too, which makes n threads in all.
  for (int i = 1; i < n; ++i) ts.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : ts) t.join();
  return 0;
}

// User and system time of the whole process: 1.25 s and 0.5 s give 1.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Idle(int conns) {
  rest::ServerOptions o;
  // Port 0 lets the kernel choose a free port; s.Port() gives it after Listen.
  o.address = "127.0.0.1:0";
  rest::Server s(o, Chain());
  if (tazuerr::Err e = s.Listen()) return 1;
  std::thread serve([&] { (void)s.Serve(); });
  std::vector<int> fds;
  const std::string req = "POST /bench HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Client and server ends are both in this process, so a connection takes two of its descriptors.
  // If a connect fails the loop stops, and the result names the number really opened.
  for (int i = 0; i < conns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    (void)!write(fd, req.data(), req.size());
    // Waiting for the reply means each connection has served a request before it goes idle. The
    // requests run one after another, so 1000 connections need at least 5 s.
    char buf[4096];
    (void)!read(fd, buf, sizeof buf);
    fds.push_back(fd);
  }
  // Lets the work of the last requests settle before the first CPU reading.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double used = CpuSeconds() - before;
  std::printf("idle connections: %zu, CPU over 10 s: %.4f s\n", fds.size(), used);
  for (int fd : fds) close(fd);
  (void)s.Shutdown();
  // The thread uses s, so it is joined before s is destroyed.
  serve.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)clog::ClogInit(clog::Logger{nullptr, "info", ""});
  if (argc != 3) {
    std::fprintf(stderr, "usage: rest_bench pipeline|bare PORT | rest_bench idle N\n");
    return 2;
  }
  std::string mode = argv[1];
  // A port for pipeline and bare, a number of connections for idle.
  int arg = std::atoi(argv[2]);
  if (mode == "pipeline") return Pipeline(arg);
  if (mode == "bare") return Bare(arg);
  if (mode == "idle") return Idle(arg);
  return 2;
}
