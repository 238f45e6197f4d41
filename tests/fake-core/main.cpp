// fake-core: our stand-in for the proxy core in tests.
//
//   fake-core -v                                   version banner
//   fake-core -t -d DIR -f FILE                    configuration check
//   fake-core -d DIR -f FILE -ext-ctl-unix SOCK    run: REST and WebSocket controller on SOCK,
//                                                  mixed-port HTTP proxy, optional TCP controller
//
// QUORVI_FAKE_CORE_SCENARIO names the scenario file (re-read when it changes) and
// QUORVI_FAKE_CORE_LOG the JSON-lines log; both are inherited by children, so a fake
// started by Quorvi reads the test's script. See README.md for the scenario format.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_core.hpp"

namespace {

using fake::json;
using fake::World;

// Parsed command line. An empty string means the option was absent or came last without an
// operand; an empty socket makes listen_and_serve skip the Unix listener.
struct Args {
  bool version = false;
  bool test = false;
  std::string dir, file, socket;
};

// Unknown arguments are skipped without an error, and a repeated option keeps its last value.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference, so taking an operand also moves the loop past it. With "-d -t", the
    // "-t" becomes the directory and does not switch on test mode.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "-v") a.version = true;
    else if (arg == "-t")
      a.test = true;
    else if (arg == "-d")
      a.dir = value();
    else if (arg == "-f")
      a.file = value();
    else if (arg == "-ext-ctl-unix")
      a.socket = value();
  }
  return a;
}

// Loops because write() may take only part of the text, for example on a nearly full pipe. An
// interrupted call is retried; any other failure drops the rest silently. main ignores SIGPIPE, so
// a reader that has gone away ends up here as an error return and does not kill the process.
void write_fd(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string with_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

// Harmless log-like lines (never "fatal") filling `bytes` bytes of stderr.
void write_stderr_bytes(size_t bytes) {
  std::string line = "time=\"2025-01-01T00:00:00Z\" level=debug msg=\"";
  // Pads the line to exactly 1000 bytes: the 2 taken off leave room for the closing quote and the
  // newline.
  line.append(1000 - line.size() - 2, 'x');
  line += "\"\n";
  std::string block;
  while (block.size() < (64u << 10)) block += line;
  // Writes in blocks of 66 lines, 66000 bytes, the first multiple of 1000 to reach 64 KiB. For
  // 1048576 bytes that is 15 full blocks and a last piece of 58576, which stops in the middle of a
  // line.
  while (bytes > 0) {
    const size_t n = std::min(bytes, block.size());
    write_fd(2, block.substr(0, n));
    bytes -= n;
  }
}

// -v and -t: scripted output and exit status.
int run_exit_script(const json& script, const std::string& default_stdout, int default_exit) {
  // A missing or non-object script becomes an empty object, so every lookup below falls back to
  // its default.
  const json s = script.is_object() ? script : json::object();
  standin::sleep_ms(s.value("delay_ms", 0LL));
  // The hang comes after the delay but before any output, so the caller sees a process that stays
  // silent until a signal ends it.
  if (s.value("hang", false)) {
    for (;;) ::pause();
  }
  const int code = s.value("exit", default_exit);
  // The default text is a success message, so it is printed only for exit status 0. A script with
  // just "exit": 3 prints nothing on stdout.
  const std::string out = s.contains("stdout") ? s["stdout"].get<std::string>() : (code == 0 ? default_stdout : "");
  write_fd(1, with_newline(out));
  if (s.contains("stderr")) write_fd(2, with_newline(s["stderr"].get<std::string>()));
  if (s.contains("stderr_bytes")) write_stderr_bytes(s["stderr_bytes"].get<size_t>());
  return code;
}

int version_mode() {
  const std::string banner = "Mihomo Meta " + World::get().version() +
                             " linux amd64 with go1.23.4 Wed Jan  1 00:00:00 UTC 2025\nUse tags: with_gvisor";
  return run_exit_script(World::get().setting("v"), banner, 0);
}

// Logs the verdict before run_exit_script plays it, so the test event is in the log even when the
// script delays or hangs.
int test_mode(const Args& args, const std::vector<std::string>& argv) {
  const json script = World::get().setting("test");
  const fake::ConfigFacts config = fake::read_config(args.file);
  json entry = {
      {"event", "test"}, {"argv", argv}, {"file", args.file}, {"dir", args.dir}, {"readable", config.readable}};
  // An unreadable file fails before the script is consulted, so no scenario can make this check
  // pass.
  if (!config.readable) {
    entry["result"] = 1;
    standin::log_event(entry);
    write_fd(2, "level=fatal msg=\"Parse config error: cannot read " + args.file + "\"\n");
    return 1;
  }
  // A rule on the checked file: reject TUN or a marker key like a core would reject the file.
  const json reject = script.is_object() ? script.value("reject", json()) : json();
  bool rejected = false;
  // Any one match is enough: TUN enabled while when_tun is set, or one of when_keys present at the
  // top level of the configuration. Without a reject object nothing is rejected.
  if (reject.is_object()) {
    rejected = reject.value("when_tun", false) && config.tun_enabled;
    for (const json& key : reject.value("when_keys", json::array())) {
      rejected = rejected || config.has_top_key(key.get<std::string>());
    }
  }
  entry["rejected"] = rejected;
  entry["tun_enabled"] = config.tun_enabled;
  // Uses the same fallbacks as the run_exit_script calls below, 1 for a rejection and 0 otherwise,
  // so the logged result equals the real exit status. Keep the two in step.
  entry["result"] = rejected ? reject.value("exit", 1) : (script.is_object() ? script.value("exit", 0) : 0);
  standin::log_event(entry);
  if (rejected) {
    // The message goes into a copy of the rule because run_exit_script prints its default text
    // only for status 0, and a rejection normally exits with 1.
    json r = reject;
    if (!r.contains("stdout")) r["stdout"] = "configuration file " + args.file + " rejected by the fake core";
    return run_exit_script(r, "", 1);
  }
  return run_exit_script(script, "configuration file " + args.file + " test is successful", 0);
}

// ---- run mode

std::mutex g_socket_mutex;
// Guarded by g_socket_mutex: the serving thread sets it and finish() reads it on the signal
// thread. Empty means there is no socket file to remove.
std::string g_bound_socket;  // removed on SIGTERM

// Gives every connection its own detached thread, so a slow or long-lived one does not hold up the
// others. An interrupted accept or a client that gave up early is retried; any other error ends
// this listener. kind is kept as a bare pointer, so callers must pass a string that outlives the
// threads, such as a literal.
void accept_loop(int listener, bool proxy, const char* kind) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd, proxy, kind] {
      if (proxy) {
        fake::serve_proxy(fd);
      } else {
        fake::serve_controller(fd, kind);
      }
    }).detach();
  }
}

// Runs on its own thread, so listen_delay_ms and slow output leave the signal loop in run_mode
// responsive. A listener that fails is logged and the remaining ones are still tried.
void listen_and_serve(const Args& args, int config_mixed_port) {
  World& world = World::get();
  const json delay = world.run_setting("listen_delay_ms");
  if (delay.is_number()) standin::sleep_ms(delay.get<long long>());
  std::string error;
  if (!args.socket.empty()) {
    // Held from creating the socket until its path is recorded, so finish() cannot look at
    // g_bound_socket in between and leave the file behind.
    std::lock_guard lock(g_socket_mutex);
    const int fd = standin::listen_unix(args.socket, &error);
    if (fd < 0) {
      standin::log_event({{"event", "listen_error"}, {"kind", "unix"}, {"path", args.socket}, {"error", error}});
      write_fd(2, "level=error msg=\"cannot listen on " + args.socket + ": " + error + "\"\n");
    } else {
      g_bound_socket = args.socket;
      world.mark_listening();
      standin::log_event({{"event", "listening"}, {"kind", "unix"}, {"path", args.socket}});
      std::thread(accept_loop, fd, false, "unix").detach();
    }
  }
  const json tcp = world.run_setting("tcp_controller");
  if (tcp.is_object()) {
    // Port 0, also the default, lets the system choose, which is why the event logs the port read
    // back from the socket.
    const int fd = standin::listen_tcp("127.0.0.1", tcp.value("port", 0), &error);
    if (fd < 0) {
      standin::log_event({{"event", "listen_error"}, {"kind", "tcp"}, {"error", error}});
    } else {
      standin::log_event({{"event", "listening"}, {"kind", "tcp"}, {"port", standin::bound_port(fd)}});
      std::thread(accept_loop, fd, false, "tcp").detach();
    }
  }
  const json scripted_port = world.run_setting("mixed_port");
  // The scenario's port wins (0 picks a free one, negative turns the proxy off); else the
  // configuration's mixed-port, where 0 means off as it does for a core.
  int mixed = -1;
  // With a configured port of 7890, a scripted 0 gives a free port and a scripted -1 gives no
  // proxy; with no scripted port, 7890 is used.
  if (scripted_port.is_number()) mixed = scripted_port.get<int>();
  else if (config_mixed_port > 0)
    mixed = config_mixed_port;
  if (mixed >= 0) {
    const int fd = standin::listen_tcp("127.0.0.1", mixed, &error);
    if (fd < 0) {
      standin::log_event({{"event", "listen_error"}, {"kind", "proxy"}, {"port", mixed}, {"error", error}});
    } else {
      standin::log_event({{"event", "listening"}, {"kind", "proxy"}, {"port", standin::bound_port(fd)}});
      std::thread(accept_loop, fd, true, "proxy").detach();
    }
  }
  const json mib = world.run_setting("stderr_mib");
  // Fractions work: 0.5 writes 524288 bytes. This comes after the listeners are started, so a full
  // stderr pipe that nobody reads blocks only this thread while connections are still served.
  if (mib.is_number()) write_stderr_bytes(static_cast<size_t>(mib.get<double>() * 1048576.0));
  const json lines = world.run_setting("stdout_lines");
  if (lines.is_array()) {
    for (const auto& line : lines) {
      if (line.is_string()) write_fd(1, line.get<std::string>() + "\n");
    }
  }
}

// Ends the process from run mode, both for a scripted early exit and for a stop signal.
[[noreturn]] void finish(int code) {
  {
    std::lock_guard lock(g_socket_mutex);
    if (!g_bound_socket.empty()) ::unlink(g_bound_socket.c_str());
  }
  standin::log_event({{"event", "exit"}, {"code", code}});
  // _exit() does not flush stdio, so that is done here. It also skips static destructors, which
  // could otherwise pull objects away from detached threads still running.
  std::fflush(nullptr);
  ::_exit(code);
}

int run_mode(const Args& args, int config_mixed_port) {
  World& world = World::get();
  // Signals are taken by this thread alone (sigwaitinfo); every later thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  // Must stay ahead of the std::thread below: a thread started earlier would have these signals
  // unblocked and could take the default action, ending the process without finish().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::string pid = std::to_string(::getpid());
  write_fd(
      1, "time=\"2025-01-01T00:00:00Z\" level=info msg=\"Start initial configuration in progress\" pid=" + pid + "\n");
  write_fd(2, "time=\"2025-01-01T00:00:00Z\" level=info msg=\"fake core started\" pid=" + pid + "\n");
  // Checked before the serving thread exists, so such a run prints its two start lines and exits
  // without opening a listener.
  const json exit_at_start = world.run_setting("exit_at_start");
  if (exit_at_start.is_number()) finish(exit_at_start.get<int>());

  std::thread(listen_and_serve, args, config_mixed_port).detach();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    const bool stop = sig == SIGTERM || sig == SIGINT || sig == SIGQUIT;
    // Looked up for each signal, so a scenario changed during the run takes effect. Only SIGTERM
    // can be ignored; SIGINT and SIGQUIT still stop the process.
    const bool ignore = sig == SIGTERM && world.run_setting("ignore_sigterm") == true;
    // Logged before finish(), which does not return. SIGHUP, SIGUSR1 and SIGUSR2 are recorded as
    // ignored too, since they have no other effect.
    standin::log_event({{"event", "signal"},
                        {"signal", std::string("SIG") + sigabbrev_np(sig)},
                        {"number", sig},
                        {"from_pid", static_cast<long long>(info.si_pid)},
                        {"ignored", !stop || ignore}});
    if (stop && !ignore) finish(0);
  }
}

}  // namespace

// The log is opened first and World initialised next, because the mode functions use both. If -v
// and -t are both given, -v wins.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Args args = parse_args(argc, argv);
  std::vector<std::string> all(argv, argv + argc);
  const char* scenario = std::getenv("QUORVI_FAKE_CORE_SCENARIO");
  const char* log = std::getenv("QUORVI_FAKE_CORE_LOG");
  standin::log_open(log ? log : "");

  // Only run mode needs the configuration here; test_mode reads the file itself so that it can
  // report an unreadable one.
  const fake::ConfigFacts config = args.version || args.test ? fake::ConfigFacts{} : fake::read_config(args.file);
  World::get().init(scenario ? scenario : "", std::filesystem::path(argv[0]).filename().string(), config.mixed_port);

  std::error_code ec;
  // The error_code overload does not throw; if the link cannot be read, exe is logged as an empty
  // string.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const char* mode = args.version ? "version" : args.test ? "test" : "run";
  standin::log_event({{"event", "start"}, {"mode", mode}, {"argv", all}, {"argv0", all[0]}, {"exe", exe}});

  if (args.version) return version_mode();
  if (args.test) return test_mode(args, all);
  return run_mode(args, config.mixed_port);
}
