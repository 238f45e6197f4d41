// The plugin in an in-process host against the fake core: the connection pool and its
// policies, connecting and its failures, the endpoint re-sync, the group delay sequence,
// stream closing with a stuck writer, a stalled handshake, and the TCP controller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "controller/controller_plugin.hpp"
#include "plugin_support.hpp"
#include "core/runtime_commands.hpp"
#include "support/test_env.hpp"
#include "core/running_state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvi;
using namespace quorvi::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Replies are compared with this as text, so the keys stand in the order in which nlohmann writes
// them, sorted by name.
constexpr std::string_view kVersion = R"({"meta":true,"version":"v1.19.0"})";

// Only GET /version is slowed; the other commands get the core's usual answers. The body is parsed
// first so that it goes into the script as an object and not as a quoted string.
json slow_version(int delay_ms) {
  return json{
      {"routes",
       json::array(
           {{{"method", "GET"}, {"path", "/version"}, {"delay_ms", delay_ms}, {"json", json::parse(kVersion)}}})}};
}

// The setters work on a temporary Builder; the move takes the finished value out of it before the
// statement ends.
plugin::Builder socket_builder(plugin::IpcPoolConfig config) {
  return std::move(
      plugin::Builder().protocol(plugin::Protocol::Ipc).socket_path(controller_socket().string()).pool_config(config));
}

std::vector<Result<std::string>> call_concurrently(PluginHost& host, int n, std::string_view command = "get_version") {
  std::vector<std::future<Result<std::string>>> started;
  // The calls are started before any result is waited for. Getting each future inside this loop
  // would run them one after another, and the pool would never see them together.
  for (int i = 0; i < n; ++i) started.push_back(host.start(command));
  std::vector<Result<std::string>> out;
  for (auto& f : started) out.push_back(f.get());
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Tries `done` every `step` until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = Clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it is tested at least once even
  // with a limit of zero, and a change during the last pause still counts.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// ---- Pool

TEST(PluginPool, ApplicationLimitsHoldFortyConcurrentCallsToThirtyTwoConnections) {
  // Half a second per answer keeps the early connections busy while the rest arrive: 32 calls get
  // one each and the other 8 have to wait for a permit.
  FakeCoreScript script(slow_version(500));
  FakeCore core(script);
  PluginHost host;
  for (const auto& r : call_concurrently(host, 40)) EXPECT_EQ(r.value_or(r.error()), kVersion);
  EXPECT_EQ(max_open_connections(script), 32);
  // The permits are back after the calls, so waiting for one did not use any up.
  EXPECT_EQ(plugin::connection_pool()->available_permits(), 32u);
}

TEST(PluginPool, SequentialCallsReuseOneConnectionUntilTheCoreClosesIt) {
  FakeCoreScript script(json{{"run", {{"idle_close_ms", 300}}}});
  FakeCore core(script);
  PluginHost host;
  ASSERT_TRUE(host.call("get_version"));
  ASSERT_TRUE(host.call("get_proxies"));
  auto reqs = requests(script);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["conn"], reqs[1]["conn"]);
  // The third call must not start before the core has closed the idle connection; otherwise it
  // could still be served by the old one.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "close" && j["ended_by"] == "idle"; }));
  // The caller sees no error from the closed connection: the call succeeds on a new one, as the
  // different number below shows.
  EXPECT_EQ(host.call("get_version").value_or("failed"), kVersion);
  reqs = requests(script);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2]["conn"], reqs[0]["conn"]);
}

// A slow answer is waited for through the reactor; the same connection then serves
// calls answered at once, and a slow one again.
TEST(PluginPool, AConnectionAnsweredSlowlyServesTheNextCalls) {
  FakeCoreScript script(slow_version(60));
  FakeCore core(script);
  PluginHost host;
  EXPECT_EQ(host.call("get_version").value_or("failed"), kVersion);
  EXPECT_TRUE(host.call("get_proxies"));
  EXPECT_TRUE(host.call("get_proxies"));
  EXPECT_EQ(host.call("get_version").value_or("failed"), kVersion);
  const auto reqs = requests(script);
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r["conn"], reqs[0]["conn"]);
}

TEST(PluginPool, RejectAnswersPoolFullAtOnceWithoutConnecting) {
  FakeCoreScript script(slow_version(1000));
  FakeCore core(script);
  plugin::IpcPoolConfig config;
  config.when_full = plugin::PoolFullPolicy::reject();
  config.max_connections = 2;
  PluginHost host(socket_builder(config));
  auto first = host.start("get_version");
  auto second = host.start("get_version");
  // Both permits must be in use before the third call, so the test waits for two open connections
  // and does not rely on the start order.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "open" && j["open"] == 2; }));
  const auto t0 = Clock::now();
  EXPECT_EQ(host.call("get_version").error(), "Connection pool is full");
  // The running calls need a full second, so an answer within 0.2 s shows that the refused one did
  // not queue behind them.
  EXPECT_LT(seconds_since(t0), 0.2);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(script.log("open").size(), 2u);
}

TEST(PluginPool, DefaultPolicyAddsAPermitForEachCallBeyondTwenty) {
  // The delay makes the 25 calls overlap; if they ran in turn, the 20 permits would be enough and
  // none would be added.
  FakeCoreScript script(slow_version(300));
  FakeCore core(script);
  PluginHost host(
      std::move(plugin::Builder().protocol(plugin::Protocol::Ipc).socket_path(controller_socket().string())));
  EXPECT_EQ(plugin::connection_pool()->config().max_connections, 20u);
  for (const auto& r : call_concurrently(host, 25)) EXPECT_TRUE(r) << r.error();
  // Five permits were added for calls 21 to 25. They stay in the total afterwards, and the line
  // below shows them free again.
  EXPECT_EQ(plugin::connection_pool()->total_permits(), 25u);
  EXPECT_EQ(plugin::connection_pool()->available_permits(), 25u);
}

TEST(PluginPool, WaitForGivesUpWithTheSendTimeoutText) {
  FakeCoreScript script(slow_version(1500));
  FakeCore core(script);
  plugin::IpcPoolConfig config;
  config.when_full = plugin::PoolFullPolicy::wait_for(300ms);
  config.max_connections = 1;
  PluginHost host(socket_builder(config));
  auto first = host.start("get_version");
  // The first call holds the single permit for 1.5 s from about here, well beyond the 300 ms that
  // the second is ready to wait.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "request"; }));
  const auto t0 = Clock::now();
  EXPECT_EQ(host.call("get_version").error(), "IPC send timeout");
  // About the 300 ms of the policy; waiting for the first call to end would have taken over a
  // second.
  EXPECT_NEAR(seconds_since(t0), 0.3, 0.2);
  EXPECT_TRUE(first.get());
}

TEST(PluginPool, CleanupKeepsMinIdleAndClosesConnectionsIdleTooLong) {
  FakeCoreScript script(slow_version(200));
  FakeCore core(script);
  plugin::IpcPoolConfig config;
  config.idle_timeout = 500ms;
  config.cleanup_interval = 1h;  // passes run by hand below (the first, at start, saw none)
  PluginHost host(socket_builder(config));
  LogCapture log;
  const auto calls_started = Clock::now();
  for (const auto& r : call_concurrently(host, 5)) ASSERT_TRUE(r);
  const auto calls_done = Clock::now();
  plugin::IpcConnectionPool* pool = plugin::connection_pool();
  // The answers took 200 ms, so the calls overlapped and used a connection each; all five now lie
  // idle.
  EXPECT_EQ(pool->idle_count(), 5u);
  pool->clear_idle_conns();
  // No connection was last used before the calls started: a pass within the limit of
  // that keeps them all (a machine too loaded to get there in time proves nothing here).
  if (Clock::now() - calls_started < config.idle_timeout) {
    EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG Cleanup done: checked 5, kept 5"); }, 10s))
        << ::testing::PrintToString(log.lines());
  }
  // Nor after the calls returned: past the limit from then, a pass closes all but the
  // minimum.
  std::this_thread::sleep_until(calls_done + config.idle_timeout + 50ms);
  pool->clear_idle_conns();
  // With five idle and a minimum of three, which the config here leaves at its default, the pass
  // closes two, and the core must see those two end.
  EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG Cleanup done: checked 5, kept 3"); }, 10s))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(pool->idle_count(), 3u);
  // The predicate ignores the event it is given and counts the whole log, since two closes are
  // needed and not one.
  ASSERT_TRUE(script.wait_for([&](const json&) { return script.log("close").size() == 2; }));
}

TEST(PluginPool, AStalledBodyEndsInTheSendTimeoutAndFreesItsPermit) {
  // The head arrives and the body then stalls for 6 s, longer than the 5 s the plugin waits, so
  // the timeout has to end the call and not the late body.
  FakeCoreScript script(
      json{{"routes",
            json::array({{{"path", "/version"}, {"json", json::parse(kVersion)}, {"stall_after_head_ms", 6000}}})}});
  FakeCore core(script);
  PluginHost host;
  const auto t0 = Clock::now();
  EXPECT_EQ(host.call("get_version").error(), "IPC send timeout");
  EXPECT_NEAR(seconds_since(t0), 5.0, 0.5);
  EXPECT_EQ(plugin::connection_pool()->available_permits(), 32u);
  // A connection with a half-read reply must not go back to the pool, or the next call could read
  // the rest of the old body as its own answer.
  EXPECT_EQ(plugin::connection_pool()->idle_count(), 0u);
  EXPECT_TRUE(script.wait_for([](const json& j) { return j["event"] == "close"; }, 3s));
}

// ---- Reading replies

TEST(PluginReplies, AReplyMissingARequiredKeyFailsAndTheLogNamesIt) {
  // The first record lacks a key that is required; the second has it but with a number where a
  // string belongs.
  FakeCoreScript script(json{{"routes",
                              {{{"path", "/proxies"},
                                {"json", {{"proxies", {{"HK-1", {{"name", "HK-1"}, {"type", "Shadowsocks"}}}}}}}},
                               {{"path", "/rules"}, {"json", {{"rules", {{{"type", "Match"}, {"payload", 5}}}}}}}}}});
  FakeCore core(script);
  PluginHost host;
  LogCapture log;
  EXPECT_EQ(host.call("get_proxies").error(), "error decoding response body for url (http://localhost/proxies)");
  // The caller's text names just the address. The field at fault stands in the log alone, so a
  // maintainer has to look there.
  EXPECT_TRUE(log.contains("WARN cannot read the reply of http://localhost/proxies: missing field `alive`"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(host.call("get_rules").error().starts_with("error decoding response body for url "));
  EXPECT_TRUE(log.contains("invalid type: integer `5`, expected a string")) << testing::PrintToString(log.lines());
}

// ---- Connecting

TEST(PluginConnect, MissingSocketFailsAfterFourAttemptsAndLeaksNoPermit) {
  // No core is started here, so the socket file does not exist until one is created further down.
  LogCapture log;
  PluginHost host;
  const auto t0 = Clock::now();
  const auto r = host.call("get_version");
  EXPECT_EQ(r.error(), "Connection failed, I/O error: No such file or directory");
  EXPECT_GE(seconds_since(t0), 0.175);  // 25 + 50 + 100 ms of pauses at least
  // Attempts are numbered from 0, so four of them give 0 to 3, with a pause between neighbours,
  // hence three pauses.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(log.count(format_text("WARN Socket connect attempt {} failed: ", n)), 1u) << n;
  // A core that is absent for a hundred calls, then back: no permit was lost.
  for (const auto& failed : call_concurrently(host, 100))
    EXPECT_TRUE(failed.error().starts_with("Connection failed, "));
  FakeCoreScript script(slow_version(300));
  FakeCore core(script);
  for (const auto& ok : call_concurrently(host, 32)) EXPECT_TRUE(ok) << ok.error();
  // One lost permit per failed call would have emptied the pool long before; instead all 32 are
  // free and the 32 calls above could run side by side.
  EXPECT_EQ(plugin::connection_pool()->available_permits(), 32u);
  EXPECT_EQ(max_open_connections(script), 32);
}

// The error text and the log of one get_version against `sock`.
std::pair<std::string, std::vector<std::string>> version_attempt(const fs::path& sock) {
  // The capture starts before the host, so lines written during its setup are included.
  LogCapture log;
  PluginHost host(std::move(plugin::Builder().protocol(plugin::Protocol::Ipc).socket_path(sock.string())));
  const auto r = host.call("get_version");
  return {r ? "ok" : r.error(), log.lines()};
}

TEST(PluginConnect, PermissionErrorFailsOnTheFirstAttempt) {
  // A socket that only its owner (root) may use, in a folder anyone may enter.
  const fs::path dir = fs::path("/tmp") / ("qperm-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Mode 0711 lets others pass through the folder, so the refusal comes from the socket's own mode
  // and not from the path to it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path sock = dir / "s.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct is zeroed above and the copy stops one short of its end, so the path is always
  // terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // On Linux, connecting to a Unix socket needs write permission on it, which mode 0 takes from
  // everyone but root.
  ASSERT_EQ(::chmod(sock.c_str(), 0), 0);

  std::string error;
  std::vector<std::string> lines;
  if (::geteuid() != 0) {
    std::tie(error, lines) = version_attempt(sock);
  } else {
    // Root bypasses file permissions: try as nobody, in a child process.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on both of its ways out; returning would carry on with
    // the test run in a second process.
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // The group goes first: once the user id is given up, the process may no longer change its
      // group. Exit code 3 makes the status check in the parent fail.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto [e, l] = version_attempt(sock);
      std::string out = e;
      // The error text becomes the first line and the log lines follow, a newline before each, so
      // the parent can split them again.
      for (const auto& line : l) out += "\n" + line;
      (void)!::write(pipe_fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // The parent reads to the end before it waits for the child. In the other order a child whose
    // output filled the pipe would block in write while the parent blocked in waitpid. The read
    // ends because the parent has closed its own writing end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::size_t at = out.find('\n');
    // With "E\na\nb", at is 1 and the error is "E". The loop then finds the next newline at 3 and
    // takes one character from 2, "a"; after that there is none, and the rest from 4, "b", is the
    // last line. Without any newline the whole output is the error and the loop does not run.
    error = out.substr(0, at);
    while (at != std::string::npos) {
      const std::size_t next = out.find('\n', at + 1);
      lines.push_back(out.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
  }
  ::close(fd);
  fs::remove_all(dir);
  EXPECT_EQ(error, "Connection failed, I/O error: Permission denied");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR Permission denied for socket: " + sock.string()), 1);
  // A refused permission does not go away by waiting, so none of the retries that a missing socket
  // gets may appear in the log.
  for (const auto& line : lines) EXPECT_EQ(line.find("Socket connect attempt"), std::string::npos) << line;
}

TEST(PluginSetup, ASecondSetupFailsAndTheFirstPoolStays) {
  PluginHost host;
  plugin::IpcConnectionPool* first = plugin::connection_pool();
  ASSERT_NE(first, nullptr);
  Plugin again = plugin::Builder().build();
  // The host has already set up its own plugin, and the pool is one for the process, so this
  // second setup must report the error and leave the first pool in place.
  EXPECT_EQ(again.setup(host.app()).error(), plugin::kPoolInitFailedText);
  EXPECT_EQ(plugin::connection_pool(), first);
}

// ---- Re-sync

TEST(PluginResync, MovesTheNextRequestToTheNewSocketAndClosesPooledConnections) {
  FakeCoreScript first_script;
  FakeCore first(first_script);
  PluginHost host;
  ASSERT_TRUE(host.call("get_version"));
  FakeCoreScript second_script;
  // The second core listens on its own socket while the first still runs, so the logs tell which
  // of them a request reached.
  FakeCore second(second_script, {.socket = env().tmp / "second.sock"});
  ASSERT_TRUE(
      host.run(core::running_state::sync_mihomo_plugin_endpoint(host.app(), (env().tmp / "second.sock").string())));
  ASSERT_TRUE(host.call("get_version"));
  // The first core has just the request from before the move; the second has the one after it.
  EXPECT_EQ(requests(first_script).size(), 1u);
  EXPECT_EQ(requests(second_script).size(), 1u);
  // The pooled connection was closed from the plugin's side, not by the core's own idle limit.
  EXPECT_TRUE(first_script.wait_for([](const json& j) { return j["event"] == "close" && j["ended_by"] == "peer"; }));
}

// ---- Group delay

TEST(PluginDelay, GroupDelayReselectsTheFixedNodeUnderThreeLocks) {
  // N1 is the fixed node of the group. N2 has a scripted delay of 77, while N1 has none and gets
  // the fake core's usual 123.
  FakeCoreScript script(json{{"proxies",
                              {{"G", {{"type", "URLTest"}, {"all", {"N1", "N2"}}, {"fixed", "N1"}}},
                               {"N1", json::object()},
                               {"N2", json::object()}}},
                             {"delays", {{"N2", 77}}}});
  FakeCore core(script);
  PluginHost host;
  LogCapture log;
  const json args = {{"groupName", "G"}, {"testUrl", "http://x/?q=1 2~*"}, {"timeout", 0}, {"keepFixed", true}};
  EXPECT_EQ(host.call("delay_group", args).value_or("failed"), R"({"N1":123,"N2":77})");
  auto reqs = requests(script);
  // With keepFixed there are three steps: the group is read to learn its fixed node, the delay
  // test runs, and a PUT selects that node again. The read has to come first, or the choice to be
  // restored would not be known.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["target"], "http://localhost/group/G");
  // The escaping differs from that of a single proxy's delay: here the space is %20, ~ stays and *
  // becomes %2A. The timeout of 0 is sent as it is.
  EXPECT_EQ(reqs[1]["target"], "http://localhost/group/G/delay?url=http%3A%2F%2Fx%2F%3Fq%3D1%202~%2A&timeout=0");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["target"], "http://localhost/proxies/G");
  EXPECT_EQ(reqs[2]["body"], R"({"name":"N1"})");
  EXPECT_TRUE(log.contains(R"(DEBUG delay group, fixed: Some("N1"))"));

  json unfixed = args;
  unfixed["keepFixed"] = false;
  ASSERT_TRUE(host.call("delay_group", unfixed));
  // Without keepFixed just the delay test is sent: three requests before and one now.
  EXPECT_EQ(requests(script).size(), 4u);
  EXPECT_TRUE(log.contains("DEBUG delay group, fixed: None"));
}

// ---- Streams

// A write half whose sends never complete.
class StuckSink final : public plugin::models::WebSocketWriter::Sink {
 public:
  Task<std::expected<void, std::string>> send(plugin::models::WebSocketMessage) override {
    // The timer is set for an hour, so the send stays suspended without blocking the thread, and
    // the other coroutines of the host go on running.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return std::expected<void, std::string>{};
  }
};

// Puts a stuck writer in place of the stream's own, which is dropped (the reader keeps
// the stream open).
Task<bool> swap_in_stuck_writer(std::shared_ptr<plugin::models::ConnectionManager> manager, std::uint32_t id) {
  // Inserting under an id in use hands back the writer that was there, and it is destroyed when
  // this coroutine ends. The result is false if the id had no writer, which would mean that
  // nothing was replaced.
  auto replaced = co_await manager->insert(
      id,
      plugin::models::WebSocketWriter(plugin::models::WebSocketWriter::Transport::Ipc, std::make_shared<StuckSink>()));
  co_return replaced.has_value();
}

TEST(PluginStreams, DisconnectGivesUpAStuckCloseWithinAQuarterSecondWithoutHoldingTheLock) {
  FakeCoreScript script;
  FakeCore core(script);
  PluginHost host;
  auto id = host.call("ws_memory", {{"onMessage", {{"channel", 1}}}});
  ASSERT_TRUE(id) << id.error();
  // The reply is the id as JSON text, plain digits, so it can be read as a number directly.
  const auto sid = static_cast<std::uint32_t>(std::stoul(*id));
  ASSERT_TRUE(host.run(swap_in_stuck_writer(host.state().mihomo.connection_manager, sid)));
  const auto t0 = Clock::now();
  // A caller's longer limit does not make it wait longer.
  auto disconnect = host.start("ws_disconnect", {{"id", sid}, {"forceTimeout", 5000}});
  // This call is made while the disconnect is still stuck. If the disconnect held the state's lock
  // while waiting, the new secret could not be set until it gave up.
  EXPECT_EQ(host.call("update_secret", {{"secret", "x"}}).value_or("failed"), "null");
  EXPECT_EQ(disconnect.get().value_or("failed"), "null");
  const double took = seconds_since(t0);
  // The lower bound shows that the close was really waited for, the upper one that neither the
  // hour of the sink nor the 5000 ms of the caller counted.
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 0.5);
  // The stream was closed afterwards, and nothing of it stays registered.
  EXPECT_TRUE(script.wait_for([](const json& j) { return j["event"] == "close"; }));
  EXPECT_EQ(host.run(plugin::tracked_ws_reader_count()), 0u);
}

TEST(PluginStreams, AStalledHandshakeTimesOutAtTenSecondsAndLetsTheResyncThrough) {
  FakeCoreScript script(json{{"streams", {{"/logs", {{"handshake", "stall"}}}}}});
  FakeCore core(script);
  PluginHost host;
  const auto t0 = Clock::now();
  auto opened = host.start("ws_logs", {{"level", "info"}, {"onMessage", {{"channel", 1}}}});
  // The re-sync must begin while the handshake hangs, so the test first waits until the core has
  // received it.
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "handshake_scripted"; }));
  const auto resync =
      host.run(core::running_state::sync_mihomo_plugin_endpoint(host.app(), controller_socket().string()));
  // Taken before the result of the opening is fetched, so the time is that of the re-sync alone.
  // It may wait for the handshake's timeout but not much longer.
  const double resynced = seconds_since(t0);
  EXPECT_TRUE(resync);
  EXPECT_EQ(opened.get().error(), "Websocket error: handshake timeout");
  EXPECT_NEAR(seconds_since(t0), 10.0, 0.6);
  EXPECT_LT(resynced, 10.6);
  // A handshake that failed must leave nothing behind: no writer, no reader and no message on the
  // page's channel.
  EXPECT_EQ(host.run(host.state().mihomo.connection_manager->ids_text()), "[]");
  EXPECT_EQ(host.run(plugin::tracked_ws_reader_count()), 0u);
  EXPECT_TRUE(host.app().channel_bodies(1).empty());
}

TEST(PluginStreams, AReaderWhosePageIsGoneEndsAndUnregisters) {
  // Frames every 50 ms give the reader something to deliver soon after the page is gone.
  FakeCoreScript script(json{{"run", {{"stream_interval_ms", 50}}}});
  FakeCore core(script);
  PluginHost host;
  LogCapture log;
  auto id = host.call("ws_traffic", {{"onMessage", {{"channel", 7}}}});
  ASSERT_TRUE(id);
  // Just the page's end is closed; the plugin is not told to disconnect and has to find out by
  // itself.
  host.app().close_channel(7);
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "close"; }));
  EXPECT_TRUE(log.contains("DEBUG message receiver dropped, closing websocket connection [" + *id + "]"));
  EXPECT_EQ(host.run(plugin::tracked_ws_reader_count()), 0u);
  // The stream took its id out of the register when it ended, so a late disconnect from the page
  // finds nothing.
  EXPECT_EQ(host.call("ws_disconnect", {{"id", std::stoul(*id)}}).error(),
            "Connection not found for the given id: " + *id);
}

// ---- TCP

TEST(PluginTcp, SecretAsBearerAndTokenControllerChangesAndBadArguments) {
  // Port 0 lets the system choose a free one, which is read back below. The & in the secret has a
  // meaning in a query, so it shows whether the token is escaped.
  FakeCoreScript script(json{{"run", {{"tcp_controller", {{"port", 0}, {"secret", "s&x"}}}}}});
  FakeCore core(script);
  const int port = core.port("tcp");
  PluginHost host(plugin::Builder().protocol(plugin::Protocol::Tcp));
  LogCapture log;
  ASSERT_TRUE(host.call("update_secret", {{"secret", "s&x"}}));
  ASSERT_TRUE(host.call("update_controller", {{"host", "127.0.0.1"}, {"port", port}}));

  EXPECT_EQ(host.call("get_version").value_or("failed"), kVersion);
  auto reqs = requests(script);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["raw"].get<std::string>().starts_with("GET /version HTTP/1.1\r\n"));
  EXPECT_EQ(reqs[0]["headers"], json::parse(R"([["Host","localhost"],["Content-Type","application/json"],)"
                                            R"(["Authorization","Bearer s&x"]])"));

  auto id = host.call("ws_logs", {{"level", "info"}, {"onMessage", {{"channel", 2}}}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(script.wait_for([](const json& j) { return j["event"] == "ws_open"; }));
  // A stream carries the secret in the query and not as a bearer, with & as %26; unescaped, it
  // would split the token in two. The token comes before the command's own parameter.
  EXPECT_EQ(requests(script)[1]["target"], "/logs?token=s%26x&level=info");
  ASSERT_TRUE(host.call("ws_disconnect", {{"id", std::stoul(*id)}}));

  // An empty secret is not the same as none: the header is still sent, with nothing after "Bearer
  // ".
  ASSERT_TRUE(host.call("update_secret", {{"secret", ""}}));
  EXPECT_EQ(host.call("get_version").error(), "Failed Response, Unauthorized");
  EXPECT_NE(requests(script).back()["raw"].get<std::string>().find("\r\nAuthorization: Bearer \r\n"),
            std::string::npos);

  // Leaving out host and port clears them, so the next call fails before a connection is tried.
  ASSERT_TRUE(host.call("update_controller", json::object()));
  EXPECT_EQ(host.call("get_version").error(), "I/O error: missing external host");
  // 70000 is above 65535, the largest u16. The valid host in the same call must not be stored
  // either, as the check below shows.
  EXPECT_EQ(host.call("update_controller", {{"host", "h"}, {"port", 70000}}).error(),
            "invalid args `port` for command `update_controller`: invalid value: integer `70000`, expected u16");
  EXPECT_FALSE(host.state().mihomo.host.has_value());
  EXPECT_TRUE(
      log.contains("connecting to websocket: ws://127.0.0.1:" + std::to_string(port) + "/logs?token=***&level=info"));
  // The secret is looked for both as written and in its escaped form, since the address of a
  // stream would carry the latter.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s&x"), std::string::npos) << line;
    EXPECT_EQ(line.find("s%26x"), std::string::npos) << line;
  }
}

TEST(PluginTcp, RequestErrorsNameTheUrl) {
  // The first body is one byte over 64 MiB, the second arrives whole but is not JSON, so the two
  // fail at different stages and have different texts.
  FakeCoreScript script(json{{"run", {{"tcp_controller", {{"port", 0}}}}},
                             {"routes", json::array({{{"path", "/connections"}, {"body_bytes", (64 << 20) + 1}},
                                                     {{"path", "/configs"}, {"body", "not json"}}})}});
  FakeCore core(script);
  const int port = core.port("tcp");
  PluginHost host(std::move(plugin::Builder().protocol(plugin::Protocol::Tcp).port(static_cast<std::uint16_t>(port))));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(host.call("get_connections").error(), "request or response body error for url (" + base + "/connections)");
  EXPECT_EQ(host.call("get_base_config").error(), "error decoding response body for url (" + base + "/configs)");
  // With the core stopped nothing listens on the port any more, so the request fails before there
  // is a reply to read.
  core.stop();
  EXPECT_EQ(host.call("get_version").error(), "error sending request for url (" + base + "/version)");
}

}  // namespace
