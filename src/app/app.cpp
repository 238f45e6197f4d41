/*
 * Routes command calls to their handlers and turns the results into texts. Handlers are kept by
 * name behind a shared lock, and plugins add theirs under a prefixed name. A call from the page
 * enters at invoke(), which refuses unknown names at once, then goes through call_text() for
 * parsing, call() for the handler and Reply::text() for the result, which reaches `done`. The free
 * functions build the error texts and read arguments out of an Invocation.
 */
#include "app/app.hpp"

#include <cxxabi.h>

#include <boost/asio/bind_executor.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/launch.hpp"
#include "base/json_text.hpp"
#include "base/text_format.hpp"

namespace quorvi {

using nlohmann::json;

// --- Reply -------------------------------------------------------------------------

std::string Reply::text() const& {
  if (is_text_) return text_;
  return base::json_text::dump(value_);
}

std::string Reply::text() && {
  // The text is moved out, so the reply must not be read again afterwards.
  if (is_text_) return std::move(text_);
  return base::json_text::dump(value_);
}

void Reply::append_to(std::string& out) const {
  if (is_text_) out += text_;
  else
    base::json_text::append(out, value_);
}

// --- Texts -------------------------------------------------------------------------

std::string plugin_command_name(std::string_view plugin, std::string_view command) {
  return format_text("plugin:{}|{}", plugin, command);
}

std::string unknown_command_text(std::string_view command) { return format_text("unknown command {}", command); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return format_text("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return format_text("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string unexpected_value_text(const json& value) {
  // nlohmann::json stores signed and unsigned integers as separate types; reading an unsigned
  // value above the int64 range as signed would print it negative. Either way, 5 gives "integer
  // `5`".
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return format_text("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return format_text("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return format_text("floating point `{}`", base::json_text::format_double(value.get<double>()));
    case json::value_t::string: {
      std::string out = "string ";
      base::json_text::append_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_text(const json& found, std::string_view expected) {
  return format_text("invalid type: {}, expected {}", unexpected_value_text(found), expected);
}

Result<const json*> required_arg(const Invocation& call, std::string_view key) {
  if (call.args.is_object()) {
    // The pointer refers into call.args, so it is valid only while the Invocation lives unchanged.
    // A null under the key counts as present here, while optional_arg() treats it as absent.
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  return fail(missing_key_text(call.command, key));
}

const json* optional_arg(const Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

// --- App ---------------------------------------------------------------------------

App::App(Runtime::Options runtime_options) : runtime_(std::make_unique<Runtime>(runtime_options)) {}

// Shut down first, while the members that running tasks reach through App& still exist.
App::~App() { runtime_->shutdown(); }

void App::missing_state(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free below; on failure it returns null, which
  // free accepts.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::fprintf(stderr, "[app] managed state %s was read before it was registered\n",
               status == 0 && name ? name : type.name());
  std::fflush(stderr);
  std::free(name);
  std::abort();
}

void App::register_command(std::string name, CommandHandler handler) {
  std::unique_lock lk(command_mutex_);
  commands_.insert_or_assign(std::move(name), std::move(handler));
}

VoidResult App::register_plugin(Plugin plugin) {
  std::unique_lock lk(command_mutex_);
  // Checked before anything is added, under one lock with the insertion, so a refused plugin
  // leaves no commands behind. Handlers are copied, and one already under the same full name is
  // replaced.
  for (const auto& p : plugins_) {
    if (p.name == plugin.name) return fail(format_text("plugin {} is registered already", plugin.name));
  }
  for (auto& [command, handler] : plugin.commands) {
    commands_.insert_or_assign(plugin_command_name(plugin.name, command), handler);
  }
  plugins_.push_back(std::move(plugin));
  return {};
}

VoidResult App::run_plugin_setups() {
  // Setups are taken out under the lock but run without it, because a setup that registers
  // commands would lock command_mutex_ again and deadlock. The first failure ends the loop; the
  // remaining setups have been taken already and do not run on a later call.
  std::vector<std::function<VoidResult(App&)>> setups;
  {
    std::unique_lock lk(command_mutex_);
    for (auto& p : plugins_) {
      if (p.setup) setups.push_back(std::exchange(p.setup, nullptr));  // once only
    }
  }
  for (auto& setup : setups) {
    if (auto r = setup(*this); !r) return r;
  }
  return {};
}

bool App::has_command(std::string_view name) const {
  std::shared_lock lk(command_mutex_);
  return commands_.contains(std::string(name));
}

CommandHandler App::find_command(std::string_view name) const {
  std::shared_lock lk(command_mutex_);
  auto it = commands_.find(std::string(name));
  // Returns a copy, so the handler runs with no lock held and survives being replaced meanwhile.
  // An empty handler means the name is unknown.
  return it == commands_.end() ? CommandHandler{} : it->second;
}

Task<Result<Reply>> App::call(Invocation invocation) {
  // A local of the coroutine, so the callable stays alive until its task is finished. The name is
  // copied below because `invocation` is moved into the handler and the failure text still needs
  // it.
  CommandHandler handler = find_command(invocation.command);
  if (!handler) co_return fail(unknown_command_text(invocation.command));
  std::string name = invocation.command;
  std::string escaped;
  try {
    co_return co_await handler(*this, std::move(invocation));
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }
  co_return fail(format_text("command {} failed: {}", name, escaped));
}

namespace {

// Argument texts up to this size are parsed on the thread that received the call.
constexpr std::size_t kArgsParsedInPlace = 64 * 1024;

// The arguments object of a call from its text. The page always sends an object; text
// that is not one fails the call before any handler runs.
Result<json> parse_args(std::string_view command, std::string_view args_json) {
  // Empty text counts as no arguments and gives {}; texts such as [1] or 5 parse but are refused,
  // so handlers started from text see an object.
  if (args_json.empty()) return json::object();
  std::string error;
  json args = base::json_text::parse(args_json, &error);
  if (error == base::json_text::kTooDeep) {
    return fail(format_text("invalid arguments for command `{}`: {}", command, base::json_text::kTooDeep));
  }
  if (args.is_discarded() || !args.is_object()) {
    return fail(format_text("invalid arguments for command `{}`: expected a JSON object", command));
  }
  return args;
}

}  // namespace

Task<Result<std::string>> App::call_text(std::string command, std::string args_json, std::string window) {
  // Parsing comes first, since its error text needs `command` before that is moved. The strings
  // are taken by value because the coroutine can outlive the caller's own.
  auto args = parse_args(command, args_json);
  if (!args) co_return fail(std::move(args.error()));
  Invocation invocation{std::move(command), std::move(*args), std::move(window)};  // named: see runtime.hpp
  auto reply = co_await call(std::move(invocation));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(*reply).text();
}

void App::invoke(std::string command, std::string args_json, std::string window,
                 std::function<void(Result<std::string>)> done) {
  // Answered on the calling thread with no coroutine started; call() looks the name up again
  // later.
  if (!has_command(command)) {
    done(fail(unknown_command_text(command)));
    return;
  }
  // The call starts on this thread, which is awake already, and moves to the runtime
  // only where it first waits. `done` runs where the call ended (here, a worker, or the
  // blocking-pool thread its last blocking step resumed it on): handing the reply on
  // costs no further wake-up.
  auto finished = [done = std::move(done)](std::exception_ptr error, Result<std::string> outcome) {
    if (error) {
      // call() catches handler exceptions; only a failure of the machinery lands here.
      done(fail(std::string("command failed: internal error")));
      return;
    }
    done(std::move(outcome));
  };
  auto completion = boost::asio::bind_executor(InlineExecutor(runtime_->io_context()), std::move(finished));
  // A large argument text (a file saved from the page) is parsed on a worker: the
  // calling thread is the window's, and a parse of megabytes would stall it.
  const bool parse_here = args_json.size() <= kArgsParsedInPlace;
  // The size was read before this, since args_json is moved from here. A text of 65,536 bytes
  // still takes the first branch, one of 65,537 the second.
  auto task = call_text(std::move(command), std::move(args_json), std::move(window));
  if (parse_here) {
    start_here(*runtime_, std::move(task), std::move(completion));
  } else {
    boost::asio::co_spawn(runtime_->executor(), std::move(task), std::move(completion));
  }
}

void App::emit(std::string_view event, const json& payload) { emit_text(event, base::json_text::dump(payload)); }

std::string_view file_dialog_mode_name(FileDialog::Mode mode) {
  switch (mode) {
    case FileDialog::Mode::open_file: return "open_file";
    case FileDialog::Mode::save_file: return "save_file";
    case FileDialog::Mode::pick_folder: return "pick_folder";
  }
  // Reached only for a value outside the enum.
  return "open_file";
}

}  // namespace quorvi
