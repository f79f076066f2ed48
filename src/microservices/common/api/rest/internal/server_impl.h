// The server's shared state, as the acceptor, the drain and each connection
// see it. Internal to the rest package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "microservices/common/api/rest/internal/pool.h"
#include "microservices/common/api/rest/rest.h"

namespace rest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One accepted connection (connection.cpp).
class Connection;

namespace internal {
// A connection on s, not yet started; the server keeps it in conns_.
std::shared_ptr<Connection> NewConnection(std::shared_ptr<Server::Impl> srv, tcp::socket s);
// Starts waiting for its first request. Any thread.
void StartConnection(const std::shared_ptr<Connection>& c);
// Closes it when it waits for a request. Any thread.
void CloseIfIdle(const std::shared_ptr<Connection>& c);
}  // namespace internal

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(ServerOptions o, HandlerFunc h)
      : opts_(std::move(o)), handler_(std::move(h)), ioc_(), acceptor_(asio::make_strand(ioc_)),
        pool_(ioc_, static_cast<std::size_t>(FreeThreads(opts_)),
              static_cast<std::size_t>(std::max(0, opts_.max_threads))) {}

  tazuerr::Err Listen();
  tazuerr::Err Serve();
  tazuerr::Err Shutdown();

  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  void Remove(Connection* c);
  // Runs what a gate's Leave returned (a waiting request's admission) on a
  // pool thread. Any thread, any lock held.
  void PassOn(Gate::Admit next) noexcept;

  ServerOptions opts_;
  HandlerFunc handler_;
  // One io_context for every connection, run by the threads of pool_.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;  // on its own strand
  internal::IoPool pool_;
  std::atomic<int> port_{0};
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Connection>> conns_;  // guarded by mu_
  bool listening_ = false;                       // guarded by mu_
  bool accepting_ = false;                       // guarded by mu_: an accept is pending
  bool serving_ = false;                         // guarded by mu_
  bool done_ = false;                            // guarded by mu_: Serve has returned
  bool acceptor_closed_ = false;                 // guarded by mu_
  // Keeps the I/O threads running until the drain after Shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_;  // guarded by mu_

 private:
  void DoAccept();
  // After a failed accept step: the next accept, or the end of accepting.
  void AcceptAgainOrEnd();
  void OnAccept(beast::error_code ec, tcp::socket s);
  void EndAccepting();
  std::unique_ptr<asio::steady_timer> retry_timer_;  // on the acceptor's strand
  // The wait before the next accept while accepting fails; zero when the
  // last accept succeeded. On the acceptor's strand.
  std::chrono::milliseconds accept_backoff_{0};
  static constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
  static constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};
};

}  // namespace rest
