// The HTTP/1.1 server on Boost.Beast: the listener, the acceptor and the
// drain. One io_context serves every connection (connection.cpp); the
// elastic pool of internal/pool.h runs it. The thread whose read completes a
// request runs its handler inline and writes the reply, so a request crosses
// no thread; the pool keeps threads free for I/O while handlers block.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <future>
#include <mutex>

#include "microservices/common/api/rest/internal/pool.h"
#include "microservices/common/api/rest/internal/server_impl.h"
#include "microservices/common/api/rest/rest.h"
#include "shared/clog/clog.h"

namespace rest {

namespace {

clog::LogFields Log(tazuerr::Err status = nullptr) { return clog::LogFields{"REST", "HANDLER", std::move(status)}; }

tazuerr::Result<tcp::endpoint> Resolve(asio::io_context& ioc, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(tazuerr::Errorf("listen tcp %s: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      p = 70000;
    }
    if (p > 65535) return std::unexpected(tazuerr::Errorf("listen tcp %s: invalid port", address));
    return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  }
  tcp::resolver r(ioc);
  auto results = r.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return std::unexpected(tazuerr::Errorf("listen tcp %s: %s", address, ec.message()));
  }
  return results.begin()->endpoint();
}

}  // namespace

int FreeThreads(const ServerOptions& o) { return o.io_threads > 0 ? o.io_threads : kDefaultFreeThreads; }

tazuerr::Err Server::Impl::Listen() {
  std::lock_guard<std::mutex> l(mu_);
  if (listening_) return tazuerr::Plain("http: server already listening");
  auto ep = Resolve(ioc_, opts_.address);
  if (!ep) return ep.error();
  beast::error_code ec;
  acceptor_.open(ep->protocol(), ec);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 here: all interfaces of IPv4 then.
    ep = tcp::endpoint(tcp::v4(), ep->port());
    ec.clear();
    acceptor_.open(ep->protocol(), ec);
  }
  if (!ec && ep->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(*ep, ec);
  if (!ec) acceptor_.listen(4096, ec);
  if (ec) {
    beast::error_code ignore;
    acceptor_.close(ignore);
    return tazuerr::Errorf("listen tcp %s: %s", opts_.address, ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  listening_ = true;
  return nullptr;
}

void Server::Impl::DoAccept() {
  acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (!internal::CatchAndLog("http: accepting a connection failed: %s\n",
                               [&] { self->OnAccept(ec, std::move(s)); })) {
      // The new connection is lost; accepting goes on.
      self->AcceptAgainOrEnd();
    }
  });
}

void Server::Impl::AcceptAgainOrEnd() {
  if (!ShuttingDown() && acceptor_.is_open() &&
      internal::CatchAndLog("http: cannot accept connections any more: %s\n", [&] { DoAccept(); })) {
    return;
  }
  EndAccepting();
}

void Server::Impl::EndAccepting() {
  std::lock_guard<std::mutex> l(mu_);
  accepting_ = false;
  cv_.notify_all();
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket s) {
  if (ShuttingDown() || !acceptor_.is_open()) {
    beast::error_code ignore;
    s.close(ignore);
    return EndAccepting();
  }
  if (ec) {
    // Out of descriptors and the like: the accept loop backs off, never
    // spins, and accepts again after. One line per back-off: the retries
    // that fail again within it wait longer each time and say nothing.
    if (accept_backoff_.count() == 0) {
      Log().Errorf("http: Accept error: %s; retrying\n", ec.message());
      accept_backoff_ = kFirstAcceptBackoff;
    } else {
      accept_backoff_ = std::min(accept_backoff_ * 2, kMaxAcceptBackoff);
    }
    if (!retry_timer_) retry_timer_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor());
    retry_timer_->expires_after(accept_backoff_);
    retry_timer_->async_wait([self = shared_from_this()](beast::error_code) {
      if (self->ShuttingDown() || !self->acceptor_.is_open()) return self->EndAccepting();
      self->AcceptAgainOrEnd();
    });
    return;
  }
  accept_backoff_ = {};  // a back-off ends with the first accepted connection
  beast::error_code ignore;
  s.set_option(tcp::no_delay(true), ignore);
  auto conn = internal::NewConnection(shared_from_this(), std::move(s));
  {
    std::lock_guard<std::mutex> l(mu_);
    conns_.insert(conn);
  }
  internal::StartConnection(conn);
  DoAccept();
}

void Server::Impl::PassOn(Gate::Admit next) noexcept {
  if (!next) return;
  try {
    // On a pool thread the admitted request runs on this thread once its
    // current step is done: no other thread is woken for it.
    if (pool_.RunNextHere(next)) return;
    asio::post(ioc_, std::move(next));
  } catch (...) {
    // No memory to queue it: admit it here rather than lose the slot.
    next();
  }
}

void Server::Impl::Remove(Connection* c) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      conns_.erase(it);
      break;
    }
  }
  cv_.notify_all();
}

tazuerr::Err Server::Impl::Serve() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!listening_) return tazuerr::Plain("http: Serve called before Listen");
    if (serving_) return tazuerr::Plain("http: server already serving");
    serving_ = true;
    if (!ShuttingDown()) {
      keep_.emplace(asio::make_work_guard(ioc_));
      accepting_ = true;
      asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
    }
  }
  // Returns once Shutdown has drained the connections, let go of the guard
  // and stopped the pool's idle check: the io_context is then out of work.
  pool_.Run();
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  return tazuerr::Plain(kErrServerClosed);
}

tazuerr::Err Server::Impl::Shutdown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    bool again = shutting_down_.exchange(true, std::memory_order_acq_rel);
    if (!listening_ || done_) return nullptr;
    if (again) {
      // A second caller waits for the same drain.
      std::unique_lock<std::mutex> wait(mu_, std::adopt_lock);
      cv_.wait(wait, [this] { return done_ || (conns_.empty() && !accepting_ && acceptor_closed_); });
      wait.release();
      return nullptr;
    }
  }
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this(), &closed] {
    beast::error_code ignore;
    self->acceptor_.cancel(ignore);
    self->acceptor_.close(ignore);
    if (self->retry_timer_) self->retry_timer_->cancel();
    closed.set_value();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (serving_) {
    l.unlock();
    closed_f.wait();
    l.lock();
  } else {
    // Not serving: nothing runs the io_context; close the acceptor here.
    l.unlock();
    ioc_.poll();
    l.lock();
  }
  acceptor_closed_ = true;
  for (const auto& c : conns_) internal::CloseIfIdle(c);
  cv_.wait(l, [this] { return conns_.empty() && !accepting_; });
  keep_.reset();
  pool_.Stop();
  cv_.notify_all();
  return nullptr;
}

Server::Server(ServerOptions opts, HandlerFunc handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  tazuerr::Err ignored = impl_->Shutdown();  // the result only matters to an explicit caller
  (void)ignored;
}

tazuerr::Err Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->port_.load(); }
// Serve holds its own reference: the server object may go away on another
// thread (after Shutdown) while Serve is still joining its threads.
tazuerr::Err Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  return impl->Serve();
}
tazuerr::Err Server::ListenAndServe() {
  std::shared_ptr<Impl> impl = impl_;
  TAZU_RETURN_IF_ERROR(impl->Listen());
  return impl->Serve();
}
tazuerr::Err Server::Shutdown() { return impl_->Shutdown(); }

}  // namespace rest
