// The HTTP exchange against a real Unix-socket server run by the test: the server reads
// each request head and answers with scripted bytes.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // false positive on Asio awaitables (g++ 12)

#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/pool_exchange.hpp"
#include "base/unix_http.hpp"

namespace asio = boost::asio;
namespace uh = quorvi::base::unix_http;
using namespace std::chrono_literals;
using Kind = uh::Outcome::Kind;

namespace {

// Reads up to the end of one request head; false when the client closed first.
bool read_head(int fd) {
  std::string seen;
  char c;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) return false;
    seen += c;
  }
  return true;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A listening socket whose every accepted connection runs `serve` on its own thread;
// the connection closes when `serve` returns.
class Server {
 public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    char pattern[] = "/tmp/unix-http-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/s.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        connections_.emplace_back([this, fd] {
          serve_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~Server() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : connections_) t.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

struct Result {
  uh::Outcome outcome;
  uh::Reply::Message message;
  bool body_too_large = false;
};

// Exchanges on `socket` (already connected) with a Reply capped at `cap`.
asio::awaitable<Result> one(uh::LocalSocket& socket, std::string request, std::size_t cap, uh::Options options) {
  uh::Reply reply(cap);
  Result r;
  r.outcome = co_await uh::exchange(socket, request, reply, options);
  r.body_too_large = reply.body_too_large();
  if (r.outcome) r.message = reply.take();
  co_return r;
}

class Client {
 public:
  explicit Client(const std::string& path) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(path));
  }
  Result exchange(std::string request, std::size_t cap = 1 << 20, uh::Options options = {}) {
    auto done = asio::co_spawn(io_, one(socket_, std::move(request), cap, options), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

 private:
  asio::io_context io_;
  uh::LocalSocket socket_;
};

constexpr std::string_view kGet = "GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(UnixHttp, AKeptAliveConnectionTakesTheNextExchange) {
  Server server([](int fd) {
    for (int i = 0; i < 2 && read_head(fd); ++i) {
      const std::string body = "answer " + std::to_string(i);
      write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    }
  });
  Client client(server.path());
  for (int i = 0; i < 2; ++i) {
    const Result r = client.exchange(std::string(kGet));
    ASSERT_TRUE(r.outcome) << r.outcome.error << r.outcome.ec.message();
    EXPECT_EQ(r.message.status, 200u);
    EXPECT_EQ(r.message.body, "answer " + std::to_string(i));
    EXPECT_TRUE(r.message.reusable);
    ASSERT_EQ(r.message.headers.size(), 2u);
    EXPECT_EQ(r.message.headers[0], (std::pair<std::string, std::string>("Content-Type", "text/plain")));
  }
  EXPECT_EQ(server.accepted(), 1);
}

// A body of many reads (longer than the first buffer), chunked or delimited by length.
TEST(UnixHttp, LongBodiesArriveWholeInEitherFraming) {
  const std::string body(300'000, 'q');
  Server server([&](int fd) {
    if (!read_head(fd)) return;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 70'000) write_all(fd, body.substr(at, 70'000));
    if (!read_head(fd)) return;
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 100'000) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(100'000, body.size() - at));
      write_all(fd, size + body.substr(at, 100'000) + "\r\n");
    }
    write_all(fd, "0\r\n\r\n");
  });
  Client client(server.path());
  for (int i = 0; i < 2; ++i) {
    const Result r = client.exchange(std::string(kGet));
    ASSERT_TRUE(r.outcome) << r.outcome.error;
    EXPECT_EQ(r.message.body.size(), body.size());
    EXPECT_EQ(r.message.body, body);
  }
}

TEST(UnixHttp, AnAnswerThatNeverComesTimesOutUnderTheWaitLimit) {
  std::atomic<bool> done{false};
  Server server([&](int fd) {
    read_head(fd);
    while (!done) std::this_thread::sleep_for(5ms);
  });
  Client client(server.path());
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = client.exchange(std::string(kGet), 1 << 20, {100ms});
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  EXPECT_EQ(r.outcome.kind, Kind::ReadTimedOut);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

// A wait that the answer ends in time leaves no limit behind for the next wait.
TEST(UnixHttp, ASlowAnswerInsideTheLimitIsRead) {
  Server server([](int fd) {
    if (!read_head(fd)) return;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(60ms);
    write_all(fd, "cd");
  });
  Client client(server.path());
  const Result r = client.exchange(std::string(kGet), 1 << 20, {100ms});
  ASSERT_TRUE(r.outcome) << r.outcome.error;
  EXPECT_EQ(r.message.body, "abcd");
}

// Limited exchanges running at once on several threads, with no strand: each wait is
// limited on its own, an answered exchange is never cut short by another's limit, and a
// limit that passes ends only its own exchange.
TEST(UnixHttp, LimitsOfConcurrentExchangesOnSeveralThreadsStayApart) {
  std::atomic<bool> done{false};
  Server server([&](int fd) {
    char tag = 0;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &tag, 1) == 1) head += tag;
    if (head.find("/slow") != std::string::npos) {
      while (!done) std::this_thread::sleep_for(5ms);
      return;
    }
    std::this_thread::sleep_for(20ms);  // every answered wait lasts a while
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  asio::io_context io;
  auto one_exchange = [&](std::string path) -> asio::awaitable<Result> {
    uh::LocalSocket socket(co_await asio::this_coro::executor);
    socket.connect(asio::local::stream_protocol::endpoint(server.path()));
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const uh::Options limited{150ms};  // named: g++ 12 destroys a braced temporary in co_await twice
    co_return co_await one(socket, std::move(request), 1 << 20, limited);
  };
  std::vector<std::future<Result>> running;
  for (int i = 0; i < 12; ++i)
    running.push_back(asio::co_spawn(io, one_exchange(i % 3 == 0 ? "/slow" : "/fast"), asio::use_future));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  for (int i = 0; i < 12; ++i) {
    const Result r = running[static_cast<std::size_t>(i)].get();
    if (i % 3 == 0) {
      EXPECT_EQ(r.outcome.kind, Kind::ReadTimedOut) << i;
    } else {
      ASSERT_TRUE(r.outcome) << i << ": " << r.outcome.error;
      EXPECT_EQ(r.message.body, "ok") << i;
    }
  }
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

// The first waits on a blocking-pool thread: an answer that comes at once is read
// there; one slower than the pool's wait leaves the rest (with the request written and
// the bytes read so far) to the reactor; a whole limit shorter than the pool's wait
// ends the exchange there, timed out.
TEST(UnixHttp, ExchangesOnThePoolEndThereOrHandTheRestToTheReactor) {
  std::atomic<bool> done{false};
  Server server([&](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    if (head.find("/never") != std::string::npos) {
      while (!done) std::this_thread::sleep_for(5ms);
      return;
    }
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    if (head.find("/slow") != std::string::npos) std::this_thread::sleep_for(uh::kBlockingWait * 4);
    write_all(fd, "cd");
  });
  struct Case {
    const char* path;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<bool> ended_on_pool;  // unchecked where only timing decides it
    Kind kind;
  };
  const Case cases[] = {
      {"/fast", std::nullopt, std::nullopt, Kind::Ok},
      {"/slow", std::nullopt, false, Kind::Ok},
      {"/slow", 1s, false, Kind::Ok},
      {"/never", 5ms, true, Kind::ReadTimedOut},
  };
  quorvi::Runtime runtime;
  EXPECT_FALSE(quorvi::PoolTurn()) << "outside a runtime";
  for (const Case& c : cases) {
    auto run = [&]() -> asio::awaitable<Result> {
      uh::LocalSocket socket(co_await asio::this_coro::executor);
      socket.connect(asio::local::stream_protocol::endpoint(server.path()));
      const std::string request = "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      std::string_view unsent = request;
      uh::Reply reply(1 << 20);
      Result r;
      std::optional<uh::Outcome> outcome;
      {
        quorvi::PoolTurn turn;
        EXPECT_TRUE(turn);
        outcome = co_await quorvi::exchange_on_pool(turn, socket.native_handle(), unsent, reply, c.limit);
      }
      if (c.ended_on_pool) {
        EXPECT_EQ(outcome.has_value(), *c.ended_on_pool) << c.path;
      }
      EXPECT_TRUE(unsent.empty()) << c.path;
      if (!outcome) {
        const uh::Options options{c.limit};  // named: see the test above
        outcome = co_await uh::exchange(socket, unsent, reply, options);
      }
      r.outcome = std::move(*outcome);
      if (r.outcome) r.message = reply.take();
      co_return r;
    };
    const Result r = runtime.block_on(run());
    EXPECT_EQ(r.outcome.kind, c.kind) << c.path << ": " << r.outcome.error;
    if (c.kind == Kind::Ok) {
      EXPECT_EQ(r.message.body, "abcd") << c.path;
    }
  }
  done = true;
}

TEST(UnixHttp, ABodyOverTheCapFailsWithTheParsersText) {
  Server server([](int fd) {
    if (!read_head(fd)) return;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
    if (!read_head(fd)) return;
    write_all(
        fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n0\r\n\r\n");
  });
  for (int framing = 0; framing < 2; ++framing) {
    Client client(server.path());
    if (framing == 1) {
      ASSERT_TRUE(client.exchange(std::string(kGet), 4096).outcome);
    }
    const Result r = client.exchange(std::string(kGet), 1024);
    EXPECT_EQ(r.outcome.kind, Kind::Reader) << framing;
    EXPECT_EQ(r.outcome.error, "body limit exceeded") << framing;
    EXPECT_TRUE(r.body_too_large) << framing;
  }
}

TEST(UnixHttp, TheServerClosingEarly) {
  struct Case {
    std::string answer;  // sent after the request head, then the server closes
    Kind kind;
    std::string error;  // the Reader's text
    std::string body;   // when it succeeds
  };
  const Case cases[] = {
      {"", Kind::Reader, "end of stream", ""},
      {"HTTP/1.1 200 OK\r\nContent-", Kind::Reader, "partial message", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Kind::Reader, "partial message", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", Kind::Reader, "partial message", ""},
      // Without a length the body ends with the connection.
      {"HTTP/1.1 200 OK\r\n\r\nuntil close", Kind::Ok, "", "until close"},
  };
  for (const Case& c : cases) {
    Server server([&](int fd) {
      if (read_head(fd)) write_all(fd, c.answer);
    });
    Client client(server.path());
    const Result r = client.exchange(std::string(kGet));
    EXPECT_EQ(r.outcome.kind, c.kind) << c.answer;
    EXPECT_EQ(r.outcome.error, c.error) << c.answer;
    if (r.outcome) {
      EXPECT_EQ(r.message.body, c.body);
      EXPECT_FALSE(r.message.reusable);
    }
  }
}

}  // namespace
