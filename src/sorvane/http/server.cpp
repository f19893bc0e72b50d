// The two HTTP servers (admin over the Unix socket, bridge over loopback TCP)
// and Serve. Beast lives only in this file: it is slow to compile.
//
// A few I/O threads run the sockets, each connection on one of them for its
// whole life. Each complete request is handed to a thread of its own, so a
// slow engine operation never stalls other requests; only a status is
// answered on the I/O thread itself (`quick` in Serve), where a browser
// polling it would otherwise pay for a thread and two hand-offs per reply.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>
#include <type_traits>
#include <system_error>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "sorvane/http/http.h"
#include "sorvane/http/routes.h"
#include "sorvane/service.h"

namespace sorvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 5s;
constexpr auto kReadTimeout = 10s;
constexpr auto kWriteTimeout = 20s;
constexpr size_t kHeaderLimit = 8192;
// Bodies are read up to this size; the router only ever looks at the first
// kBodyLimit + 1 bytes, and only those are kept.
constexpr size_t kReadBodyLimit = 1 << 20;
// A body declared longer than kReadBodyLimit is judged by its first
// kBodyLimit + 1 bytes, if they come within this wait.
constexpr auto kPrefixWait = 2s;
constexpr int kMaxInFlight = 128;
constexpr auto kShutdownDeadline = 5s;
constexpr auto kHeartbeatPeriod = 30s;

using Handler = std::function<void(const Request&, Response&)>;
// Whether a request is answered on the I/O thread: only requests whose
// handler never waits on anything slower than the engine lock.
using QuickRule = std::function<bool(const Request&)>;

// The I/O threads' contexts. A connection is given one at accept and stays on
// it, so its handlers never run concurrently and need no strand.
class IoPool {
 public:
  explicit IoPool(size_t n) {
    for (size_t i = 0; i < n; i++) ctxs_.push_back(std::make_unique<asio::io_context>());
  }
  ~IoPool() { Stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  asio::io_context& First() { return *ctxs_[0]; }
  asio::io_context& Next() { return *ctxs_[next_.fetch_add(1, std::memory_order_relaxed) % ctxs_.size()]; }
  void Run() {
    for (auto& c : ctxs_) {
      work_.push_back(asio::make_work_guard(*c));
      threads_.emplace_back([&ctx = *c] { ctx.run(); });
    }
  }
  // After every connection's work is done: lets the threads finish.
  void Stop() {
    work_.clear();
    for (auto& c : ctxs_) asio::post(*c, [&ctx = *c] { ctx.stop(); });
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// A request body of which only the first kBodyLimit + 1 bytes are kept (all
// the router reads). Reading stops with body_limit past kReadBodyLimit bytes,
// or as soon as the kept part is complete when the declared length is past
// that limit: the rest would never be looked at.
struct PrefixBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      declared_past_limit_ = length && *length > kReadBodyLimit;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const size_t room = kBodyLimit + 1 - std::min(body_.size(), kBodyLimit + 1);
        body_.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      total_ += n;
      ec = {};
      if (total_ > kReadBodyLimit || (declared_past_limit_ && body_.size() > kBodyLimit))
        ec = bhttp::error::body_limit;
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    size_t total_ = 0;
    bool declared_past_limit_ = false;
  };
};

// Requests in progress, so that shutdown can wait for them.
class InFlight {
 public:
  bool Enter(int cap = 1 << 30) {
    std::lock_guard<std::mutex> l(mu_);
    if (n_ >= cap) return false;
    n_++;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    n_--;
    cv_.notify_all();
  }
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] { return n_ == 0; });
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

class ServerBase {
 public:
  virtual ~ServerBase() = default;
  virtual void CloseListener() = 0;
  virtual void CloseIdle() = 0;
  virtual void CloseAll() = 0;
};

template <class Protocol>
class Server : public ServerBase, public std::enable_shared_from_this<Server<Protocol>> {
 public:
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
  using Acceptor = typename Protocol::acceptor;
  using ErrorSink = std::function<void(const std::string&)>;
  static constexpr bool kIsBridge = std::is_same_v<Protocol, asio::ip::tcp>;

  // `busy` counts connections with a request in progress (read to written);
  // `handlers` counts handler threads.
  // The acceptor runs on the pool's first context.
  Server(IoPool& pool, Acceptor acceptor, Handler handler, QuickRule quick, InFlight& busy, InFlight& handlers,
         ContextPtr base, ErrorSink sink)
      : pool_(pool),
        acceptor_(std::move(acceptor)),
        handler_(std::move(handler)),
        quick_(std::move(quick)),
        busy_(busy),
        handlers_(handlers),
        base_(std::move(base)),
        sink_(std::move(sink)) {}

  void Start() { Accept(); }

  void CloseListener() override {
    closing_ = true;
    asio::post(pool_.First(), [self = this->shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }
  // Each session is closed on its own I/O thread.
  void CloseIdle() override {
    std::lock_guard<std::mutex> l(sessions_mu_);
    for (auto& s : sessions_)
      asio::post(s->stream.get_executor(), [s] {
        if (s->idle) s->Close();
      });
  }
  void CloseAll() override {
    std::lock_guard<std::mutex> l(sessions_mu_);
    for (auto& s : sessions_) asio::post(s->stream.get_executor(), [s] { s->Close(); });
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(Server* srv, typename Protocol::socket sock) : server(srv), stream(std::move(sock)) {}
    Server* server;
    Stream stream;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<PrefixBody>> parser;
    // A body declared past kReadBodyLimit: its start is waited for briefly.
    std::shared_ptr<asio::steady_timer> prefix_timer;
    bool prefix_expired = false;
    bhttp::response<bhttp::string_body> res;
    std::shared_ptr<bhttp::response<bhttp::empty_body>> cont;
    bool idle = true;
    bool busy = false;
    std::optional<bool> loopback;
    bool closed = false;
    std::chrono::steady_clock::time_point started;
    typename std::list<std::shared_ptr<Session>>::iterator self_it;

    void Close() {
      if (closed) return;
      closed = true;
      beast::error_code ec;
      stream.socket().shutdown(Protocol::socket::shutdown_both, ec);
      stream.socket().close(ec);
    }
    void SetBusy(bool b) {
      if (b == busy) return;
      busy = b;
      if (b) server->busy_.Enter();
      else server->busy_.Leave();
    }
    void Done() {
      SetBusy(false);
      Close();
      std::lock_guard<std::mutex> l(server->sessions_mu_);
      if (self_it != server->sessions_.end()) {
        auto it = self_it;
        self_it = server->sessions_.end();
        server->sessions_.erase(it);
      }
    }

    void ReadNext() {
      if (server->closing_ || closed) return Done();
      idle = true;
      parser.emplace();
      prefix_expired = false;
      parser->header_limit(kHeaderLimit);
      // The body's own reader bounds what is read (PrefixBody). (Not
      // boost::none: this Beast compares lengths against the optional, and
      // every length is greater than none.)
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      started = std::chrono::steady_clock::now();
      stream.expires_after(kHeaderTimeout);
      bhttp::async_read_header(stream, buffer, *parser,
                               [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
      if (ec) return Fail(ec);
      idle = false;
      SetBusy(true);
      auto& req = parser->get();
      // Only the owner's command line is invited to send its body at once: a
      // browser never asks, and on the bridge nothing may be invited before
      // the request was authorized (the client sends it after its own wait).
      if (!kIsBridge && beast::iequals(req[bhttp::field::expect], "100-continue")) {
        // Written like every reply: asynchronously and under the write
        // deadline, so a client that reads nothing cannot stall the I/O thread.
        cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
        stream.expires_after(kWriteTimeout);
        bhttp::async_write(stream, *cont, [self = this->shared_from_this()](beast::error_code wec, size_t) {
          self->cont.reset();
          if (wec) return self->Done();
          self->ReadBody();
        });
        return;
      }
      ReadBody();
    }

    void ReadBody() {
      stream.expires_at(started + kReadTimeout);
      auto length = parser->content_length();
      if (length && *length > kReadBodyLimit) {
        // A client that announced such a body but sends nothing (or little)
        // is answered from what came: the timer ends the read, and leaves
        // the socket open for the reply, unlike the stream's own timeout.
        prefix_expired = false;
        prefix_timer = std::make_shared<asio::steady_timer>(stream.get_executor(), kPrefixWait);
        prefix_timer->async_wait([self = this->shared_from_this(), timer = prefix_timer](beast::error_code ec) {
          if (ec || self->prefix_timer != timer) return;
          self->prefix_expired = true;
          beast::error_code ignored;
          self->stream.socket().cancel(ignored);
        });
      }
      bhttp::async_read(stream, buffer, *parser,
                        [self = this->shared_from_this()](beast::error_code ec2, size_t) { self->OnBody(ec2); });
    }

    // The body is judged by its start: the router finds a complete first
    // value followed by too much ("one JSON value required"), or a value
    // that does not end in time ("invalid or oversized request").
    void DispatchPrefix() {
      idle = false;
      SetBusy(true);
      const auto& req = parser->get();
      const bool complete = req.body().size() > kBodyLimit;
      Dispatch(req, req.body(), !complete, false, req.version());
    }

    void Fail(beast::error_code ec) {
      if (ec == bhttp::error::header_limit) return PlainReply(bhttp::status::request_header_fields_too_large);
      // The header is complete: the handler still examines the request (the
      // bridge refuses an unauthorized caller before anything else), and a
      // body too large to read is judged by its start.
      if (ec == bhttp::error::body_limit) return DispatchPrefix();
      if (ec == asio::error::operation_aborted && prefix_expired && !closed) return DispatchPrefix();
      if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout)
        return Done();
      if (idle) return Done();
      PlainReply(bhttp::status::bad_request);
    }

    void PlainReply(bhttp::status st) {
      res = {};
      res.result(st);
      res.version(11);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.set(bhttp::field::connection, "close");
      res.body() = std::string(bhttp::obsolete_reason(st)) + "\n";
      res.prepare_payload();
      Write(false);
    }

    void OnBody(beast::error_code ec) {
      if (prefix_timer) {
        prefix_timer->cancel();
        prefix_timer.reset();
      }
      if (ec) return Fail(ec);
      auto req = parser->release();
      std::string body = std::move(req.body());
      Dispatch(req, std::move(body), false, req.keep_alive(), req.version());
    }

    void Dispatch(const bhttp::request<PrefixBody>& req, std::string body, bool oversized, bool keep,
                  unsigned version) {
      auto r = std::make_shared<Request>();
      r->method = std::string(req.method_string());
      r->target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        r->headers.emplace(std::move(name), std::string(f.value()));
      }
      r->body = std::move(body);
      if (r->body.size() > kBodyLimit + 1) r->body.resize(kBodyLimit + 1);
      r->body_oversized = oversized;
      r->loopback_peer = PeerIsLoopback();
      if (server->quick_ && server->quick_(*r)) {
        // Answered before anything else is read from this client: the
        // request needs no context of its own to be cancelled with.
        r->ctx = server->base_;
        Response w;
        server->handler_(*r, w);
        return SendResponse(w, version, keep);
      }
      r->ctx = Context::WithCancel(server->base_);
      if (!server->handlers_.Enter(kMaxInFlight)) return Unavailable(version);
      // The handler may block (cloud calls, child processes): run it on a
      // thread of its own, then come back to the I/O thread to write.
      auto self = this->shared_from_this();
      WatchPeer(r->ctx);
      try {
        std::thread([self, r, keep, version]() mutable {
          auto w = std::make_shared<Response>();
          self->server->handler_(*r, *w);
          auto* srv = self->server;
          asio::post(self->stream.get_executor(), [self, w, keep, version] { self->SendResponse(*w, version, keep); });
          // Serve may finish as soon as the count drops: nothing of the
          // connection may be released on this thread after that.
          r.reset();
          self.reset();
          srv->handlers_.Leave();
        }).detach();
      } catch (const std::system_error&) {
        server->handlers_.Leave();
        r->ctx->Cancel();
        Unavailable(version);
      }
    }

    void Unavailable(unsigned version) {
      res = {};
      res.result(bhttp::status::service_unavailable);
      res.version(version);
      res.set(bhttp::field::connection, "close");
      res.prepare_payload();
      Write(false);
    }

    // A client that goes away while its request is handled cancels the
    // request's context, so a probe or a read started for it ends at once.
    // Data from the client (the next request of a pipelining client) shows it
    // is still there; the watch then stops and leaves the data to the parser.
    void WatchPeer(const ContextPtr& ctx) {
      std::weak_ptr<Context> weak = ctx;
      stream.socket().async_wait(Protocol::socket::wait_read,
                                 [self = this->shared_from_this(), weak](beast::error_code ec) {
                                   if (ec || self->closed) return;
                                   auto c = weak.lock();
                                   if (!c) return;
                                   char b;
                                   ssize_t n = recv(self->stream.socket().native_handle(), &b, 1,
                                                    MSG_PEEK | MSG_DONTWAIT);
                                   if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                                                  errno != EINTR)) {
                                     c->Cancel();
                                   } else if (n < 0) {
                                     self->WatchPeer(c);
                                   }
                                 });
    }

    // The peer of a connection never changes: asked once.
    bool PeerIsLoopback() {
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        if (!loopback) {
          beast::error_code ec;
          auto ep = stream.socket().remote_endpoint(ec);
          if (ec) return false;
          loopback = ep.address().is_loopback();
        }
        return *loopback;
      } else {
        return false;
      }
    }

    void SendResponse(const Response& w, unsigned version, bool keep) {
      if (closed) return Done();
      res = {};
      res.result(static_cast<unsigned>(w.status));
      res.version(version);
      for (const auto& [k, v] : w.headers) res.set(k, v);
      res.body() = w.body;
      res.keep_alive(keep && !server->closing_);
      res.prepare_payload();
      Write(res.keep_alive());
    }

    void Write(bool keep) {
      stream.expires_after(kWriteTimeout);
      bhttp::async_write(stream, res, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
        if (ec || !keep) return self->Done();
        self->SetBusy(false);
        self->ReadNext();
      });
    }
  };

  void Accept() {
    acceptor_.async_accept(asio::any_io_executor(pool_.Next().get_executor()),
                           [self = this->shared_from_this()](beast::error_code ec, typename Protocol::socket sock) {
      if (ec) {
        if (self->closing_ || ec == asio::error::operation_aborted) return;
        if (!TemporaryAcceptError(ec)) return self->sink_(ec.message());
        // Running out of descriptors or memory, or a client that gave up
        // while queued, must not end the service (any local process could
        // cause it): back off, longer while it lasts, and accept again.
        self->accept_backoff_ = std::min<std::chrono::milliseconds>(
            self->accept_backoff_.count() == 0 ? 5ms : self->accept_backoff_ * 2, 1s);
        auto timer = std::make_shared<asio::steady_timer>(self->pool_.First(), self->accept_backoff_);
        timer->async_wait([self, timer](beast::error_code) { self->Accept(); });
        return;
      }
      self->accept_backoff_ = 0ms;
      auto s = std::make_shared<Session>(self.get(), std::move(sock));
      {
        std::lock_guard<std::mutex> l(self->sessions_mu_);
        self->sessions_.push_front(s);
        s->self_it = self->sessions_.begin();
      }
      asio::post(s->stream.get_executor(), [s] { s->ReadNext(); });
      self->Accept();
    });
  }

  IoPool& pool_;
  Acceptor acceptor_;
  Handler handler_;
  QuickRule quick_;
  InFlight& busy_;
  InFlight& handlers_;
  ContextPtr base_;
  ErrorSink sink_;
  std::atomic<bool> closing_{false};
  // Only the acceptor's thread touches it.
  std::chrono::milliseconds accept_backoff_{0};
  std::mutex sessions_mu_;
  std::list<std::shared_ptr<Session>> sessions_;
};

}  // namespace

Status Serve(const ContextPtr& ctx, Service& service) {
  Engine& engine = service.engine();
  SORVANE_TRY(engine.store().Prepare());
  std::string sock_path = SocketPath(engine.store().Dir());
  const RouteTable routes = BuildRoutes(service);
  if (SocketAnswers(sock_path, 1000)) return Err("sorvane already running");
  struct stat st {};
  bool stale = lstat(sock_path.c_str(), &st) == 0;
  if (stale && !S_ISSOCK(st.st_mode)) return Err("control path is not a socket");

  // Two I/O threads at least, so that one busy with a reply never holds up
  // every other connection; more than four gains nothing for one browser.
  IoPool pool(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4));
  asio::io_context& ioc = pool.First();
  beast::error_code ec;
  // The bridge listens before the control socket exists, so a control socket
  // that answers means the whole service is reachable.
  asio::ip::tcp::acceptor bridge_acc(ioc);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(kBridgeAddress), kBridgePort);
  bridge_acc.open(ep.protocol(), ec);
  if (!ec) bridge_acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) bridge_acc.bind(ep, ec);
  if (!ec) bridge_acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen tcp 127.0.0.1:43127: " + ec.message());
  if (stale && unlink(sock_path.c_str()) != 0) return SysError("remove", sock_path, errno);

  asio::local::stream_protocol::acceptor admin_acc(ioc);
  // Checked here: the endpoint type throws on a path the socket address
  // cannot hold.
  if (sock_path.size() >= sizeof(sockaddr_un::sun_path))
    return Err("listen unix " + sock_path + ": " + std::make_error_code(std::errc::filename_too_long).message());
  admin_acc.open(asio::local::stream_protocol(), ec);
  if (!ec) admin_acc.bind(asio::local::stream_protocol::endpoint(sock_path), ec);
  if (!ec) admin_acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen unix " + sock_path + ": " + ec.message());
  // The socket file goes away with Serve, on every path.
  struct Unlinker {
    std::string path;
    ~Unlinker() { unlink(path.c_str()); }
  } unlinker{sock_path};
  if (chmod(sock_path.c_str(), 0600) != 0) return SysError("chmod", sock_path, errno);

  // Shared with callbacks that may fire after Serve returned.
  struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> server_error;
  };
  auto wake = std::make_shared<Wakeup>();
  auto sink = [wake](const std::string& e) {
    std::lock_guard<std::mutex> l(wake->mu);
    if (!wake->server_error) wake->server_error = e;
    wake->cv.notify_all();
  };

  InFlight busy, handlers;
  auto requests = Context::WithCancel(nullptr);
  // A status copies a little state under the engine lock and looks the
  // providers' programs up on the search path (a few stat calls), and waits
  // for nothing else: answered on the I/O thread that read it. The lock is never
  // held across slow work, but a save holds it while it encodes the state
  // (tens of milliseconds for a full file), which would hold up every
  // connection of that I/O thread: a status that finds the lock taken goes
  // to a thread like any other request. The check is a hint; losing the race
  // to a save costs at most that one wait.
  auto quick = [&engine](const char* prefix) {
    return [prefix, &engine](const Request& r) {
      return r.method == "GET" && r.Path() == prefix && engine.Uncontended();
    };
  };
  auto admin = std::make_shared<Server<asio::local::stream_protocol>>(
      pool, std::move(admin_acc), [&routes](const Request& r, Response& w) { Admin(routes, r, w); },
      quick("/admin/status"), busy, handlers, requests, sink);
  auto bridge = std::make_shared<Server<asio::ip::tcp>>(
      pool, std::move(bridge_acc), [&engine, &routes](const Request& r, Response& w) { Bridge(engine, routes, r, w); },
      quick("/v1/status"), busy, handlers, requests, sink);
  admin->Start();
  bridge->Start();
  pool.Run();

  auto beat_ctx = Context::WithCancel(ctx);
  std::thread heartbeat([&engine, &service, beat_ctx] {
    // A fixed 30-second schedule, not 30 seconds after each beat: a slow
    // cloud call must not stretch the gap between two verifications.
    using Clock = std::chrono::steady_clock;
    (void)engine.Heartbeat(beat_ctx);
    auto next = Clock::now() + kHeartbeatPeriod;
    while (beat_ctx->Sleep(next - Clock::now())) {
      (void)engine.Heartbeat(beat_ctx);
      (void)service.workflows.TickRecipes();
      next += kHeartbeatPeriod;
      // Beats missed while one call was slow are skipped, not run in a burst.
      auto now = Clock::now();
      while (next <= now) next += kHeartbeatPeriod;
    }
  });

  ctx->OnCancel([wake] {
    std::lock_guard<std::mutex> l(wake->mu);
    wake->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(wake->mu);
    wake->cv.wait(l, [&] { return ctx->Cancelled() || wake->server_error.has_value(); });
  }

  engine.Close();

  // Listeners close at once; requests in progress get until the deadline.
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  admin->CloseListener();
  bridge->CloseListener();
  admin->CloseIdle();
  bridge->CloseIdle();
  busy.WaitIdle(deadline);
  requests->Cancel();
  admin->CloseAll();
  bridge->CloseAll();
  beat_ctx->Cancel();
  heartbeat.join();
  // Handlers hold the engine: none may outlive Serve. Each is bounded by its
  // own deadline, and the cancelled request context cuts slow work short.
  handlers.WaitIdle();
  pool.Stop();

  std::lock_guard<std::mutex> l(wake->mu);
  if (ctx->Cancelled() || !wake->server_error) return {};
  return Err(*wake->server_error);
}

}  // namespace sorvane::http
