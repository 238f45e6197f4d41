/*
 * Serves JSON request lines on a Unix socket and turns them into calls on the application.
 * start_from_env checks the folder, opens the socket and fills g_server, the state shared by the
 * connections and publish_event. on_incoming makes a Client for an accepted peer, which then
 * cycles through read_next, on_line, handle and answer, with its output going through send and
 * flush. Reads and writes are asynchronous on the main loop, so a Client frees itself only once it
 * is closed and no callback holding its pointer is still to come.
 */
#include "shell/test_control.hpp"

#if QUORVI_TEST_HOOKS

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/fs_util.hpp"
#include "base/json_text.hpp"

namespace quorvi::shell {

namespace {

class Client;

// The sets hold plain pointers to Clients that own themselves. close() takes a Client out of both
// before it can be deleted, so no pointer here outlives its object.
struct Server {
  ControlTarget target;
  GSocketService* service = nullptr;
  std::set<Client*> clients;
  std::set<Client*> event_clients;
};

// Null until the socket is listening, then set for the rest of the process. A second
// start_from_env returns early because of it.
Server* g_server = nullptr;

// One connection. Reads request lines, answers each, and streams events when asked.
// Deletes itself once the peer is gone and no write is in flight.
class Client {
 public:
  // Takes its own reference to the connection, to outlast the "incoming" signal that delivered it,
  // then registers itself and starts the first read.
  explicit Client(GSocketConnection* connection)
      : connection_(G_SOCKET_CONNECTION(g_object_ref(connection))),
        input_(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))),
        output_(g_io_stream_get_output_stream(G_IO_STREAM(connection))),
        cancel_(g_cancellable_new()) {
    g_data_input_stream_set_newline_type(input_, G_DATA_STREAM_NEWLINE_TYPE_LF);
    g_server->clients.insert(this);
    read_next();
  }

  // Lines sent while a write is running gather in pending_ and leave together in the next one.
  // After close() they are dropped.
  void send(const std::string& line) {
    if (closed_) return;
    pending_ += line;
    pending_ += '\n';
    flush();
  }

  // May delete the object before it returns, so a caller must not touch a member afterwards.
  // Unsent output is lost, which means a peer has to keep its sending side open until it has its
  // answers.
  void close() {
    if (closed_) return;
    closed_ = true;
    // Cancelling does not clear reading_ or writing_: the callbacks still run, with an error, and
    // the last of them frees the object.
    g_cancellable_cancel(cancel_);
    g_server->event_clients.erase(this);
    g_server->clients.erase(this);
    maybe_delete();
  }

  void subscribe_events() { g_server->event_clients.insert(this); }

 private:
  // Private, so that maybe_delete is the one way to destroy a Client.
  ~Client() {
    g_io_stream_close(G_IO_STREAM(connection_), nullptr, nullptr);
    g_object_unref(input_);
    g_object_unref(connection_);
    g_object_unref(cancel_);
  }

  // Called wherever one of the four conditions may have just become true. Each of reading_,
  // writing_ and holds_ stands for a callback that still carries this pointer.
  void maybe_delete() {
    if (closed_ && !reading_ && !writing_ && holds_ == 0) delete this;
  }

  void read_next() {
    reading_ = true;
    g_data_input_stream_read_line_async(input_, G_PRIORITY_DEFAULT, cancel_, &Client::on_line, this);
  }

  // The next read starts only after handle returns, so requests of one peer are taken in order.
  // Answers to "eval" and "click" can still come later than those of newer requests, which is what
  // "id" is for.
  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Client*>(data);
    self->reading_ = false;
    gsize length = 0;
    GError* error = nullptr;
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
    if (error) g_error_free(error);
    // A null line means end of stream, a read error or cancellation; all three end the connection.
    if (!line || self->closed_) {
      g_free(line);
      if (self->closed_) {
        self->maybe_delete();
      } else {
        self->close();  // deletes it
      }
      return;
    }
    std::string text(line, length);
    g_free(line);
    self->handle(text);
    if (self->closed_) {
      self->maybe_delete();
    } else {
      self->read_next();
    }
  }

  // Keeps one write under way at a time, as a GOutputStream allows. If "a" is being written while
  // "b" and "c" are sent, on_written calls this again and "b\nc\n" goes out as one write.
  void flush() {
    if (writing_ || pending_.empty() || closed_) return;
    writing_ = true;
    // The asynchronous write reads straight from this buffer, so in_flight_ must stay unchanged
    // until on_written; new lines go to pending_ instead.
    in_flight_.swap(pending_);
    pending_.clear();
    g_output_stream_write_all_async(output_, in_flight_.data(), in_flight_.size(), G_PRIORITY_DEFAULT, cancel_,
                                    &Client::on_written, this);
  }

  static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Client*>(data);
    self->writing_ = false;
    GError* error = nullptr;
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
    self->in_flight_.clear();
    if (error) {
      g_error_free(error);
      if (self->closed_) {
        self->maybe_delete();
      } else {
        self->close();  // deletes it once nothing is in flight
      }
      return;
    }
    if (self->closed_) {
      self->maybe_delete();
    } else {
      self->flush();
    }
  }

  // A success value must already be JSON text, since it is pasted in as it is, while an error is
  // quoted here. With id 7, "true" becomes {"ok":true,"id":7}; a null id is left out.
  void answer(const nlohmann::json& id, Result<std::string> value) {
    std::string line = value ? "{\"ok\":" + *value : "{\"err\":" + base::json_text::dump(nlohmann::json(value.error()));
    if (!id.is_null()) line += ",\"id\":" + base::json_text::dump(id);
    line += "}";
    send(line);
  }

  void handle(const std::string& text) {
    const nlohmann::json request = base::json_text::parse(text);
    // The request is const, and [] on a const object must not be used with an absent key, hence
    // the contains test before each lookup.
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      answer(nullptr, fail("invalid control request"));
      return;
    }
    const nlohmann::json id = request.value("id", nlohmann::json());
    const std::string cmd = request["cmd"];
    ControlTarget& target = g_server->target;
    if (cmd == "eval") {
      // The client may be gone when the page answers: keep it alive until then.
      ++holds_;
      target.eval(request.value("body", std::string()), [this, id](Result<std::string> value) {
        --holds_;
        answer(id, std::move(value));
        maybe_delete();
      });
    } else if (cmd == "events") {
      subscribe_events();
      answer(id, std::string("true"));
    } else if (cmd == "window") {
      auto done = target.window_action(request.value("action", std::string()));
      answer(id, done ? Result<std::string>("null") : fail(done.error()));
    } else if (cmd == "state") {
      answer(id, base::json_text::dump(target.state()));
    } else if (cmd == "exit") {
      // Answered before the call, so that the reply is already on its way to the peer when the
      // application starts to shut down.
      answer(id, std::string("null"));
      target.exit(request.value("code", 0));
    } else if (cmd == "quit") {
      answer(id, std::string("null"));
      target.quit();
    } else if (cmd == "emit") {
      const std::string event = request.value("event", std::string());
      std::vector<std::string> payloads;
      if (request.contains("payloads") && request["payloads"].is_array()) {
        for (const auto& p : request["payloads"]) payloads.push_back(base::json_text::dump(p));
      }
      // From a worker thread, as back-end tasks emit.
      std::thread worker([&target, &event, &payloads] {
        for (auto& payload : payloads) target.emit(event, std::move(payload));
      });
      // The worker borrows locals of this block by reference, so it must end before they go. The
      // main thread blocks here, so target.emit must not wait for the main thread.
      worker.join();
      answer(id, std::to_string(request.contains("payloads") ? request["payloads"].size() : 0));
    } else if (cmd == "drop") {
      std::vector<std::string> uris;
      if (request.contains("uris") && request["uris"].is_array()) {
        for (const auto& u : request["uris"]) {
          if (u.is_string()) uris.push_back(u.get<std::string>());
        }
      }
      target.drop(uris);
      answer(id, std::string("null"));
    } else if (cmd == "dialog") {
      // An absent "answer" reads as null too, and so counts as a cancelled dialog.
      const nlohmann::json given = request.value("answer", nlohmann::json());
      if (!given.is_null() && !given.is_string()) {
        answer(id, fail("dialog answer must be a path or null"));
        return;
      }
      target.queue_dialog_answer(given.is_string() ? std::optional<std::string>(given.get<std::string>())
                                                   : std::nullopt);
      answer(id, std::string("null"));
    } else if (cmd == "click") {
      // Held as for "eval": if the peer leaves first, answer sends nothing and maybe_delete then
      // frees the Client.
      ++holds_;
      target.click(request.value("selector", std::string()), request.value("button", 1),
                   request.value("mods", std::string()), [this, id](Result<std::string> value) {
                     --holds_;
                     answer(id, std::move(value));
                     maybe_delete();
                   });
    } else if (cmd == "key") {
      std::vector<std::string> combos;
      if (request.contains("keys") && request["keys"].is_array()) {
        for (const auto& k : request["keys"]) {
          if (k.is_string()) combos.push_back(k.get<std::string>());
        }
      }
      auto done = target.keys(combos);
      answer(id, done ? Result<std::string>("null") : fail(done.error()));
    } else if (cmd == "type") {
      auto done = target.type(request.value("text", std::string()));
      answer(id, done ? Result<std::string>("null") : fail(done.error()));
    } else if (cmd == "screenshot") {
      auto shot = target.screenshot(request.value("file", std::string()));
      answer(id, shot ? Result<std::string>(base::json_text::dump(*shot)) : fail(shot.error()));
    } else {
      answer(id, fail("unknown control command: " + cmd));
    }
  }

  GSocketConnection* connection_;
  GDataInputStream* input_;
  GOutputStream* output_;  // owned by the connection
  GCancellable* cancel_;
  std::string pending_;
  std::string in_flight_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  int holds_ = 0;  // answers still owed to the peer (evals in the page)
};

// Returns TRUE in both cases, which tells the service that the connection has been dealt with. A
// peer whose credentials cannot be read is refused like one of another user.
gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
  const bool same_user =
      credentials && g_credentials_get_unix_user(credentials, nullptr) == static_cast<uid_t>(getuid());
  if (credentials) g_object_unref(credentials);
  if (!same_user) {
    std::fprintf(stderr, "[test-control] refused a peer of another user\n");
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  // The pointer is not kept here: the Client has registered itself and will delete itself.
  new Client(connection);
  return TRUE;
}

// Uses lstat, so a symbolic link to a folder is seen as a link and refused. A bare file name has
// an empty parent path, for which lstat fails, so the variable needs a path with a folder part.
VoidResult check_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return fail("cannot read the folder: " + base::fs_util::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("the folder is not a real folder");
  if (st.st_uid != getuid()) return fail("the folder belongs to another user");
  // The mask takes in the setuid, setgid and sticky bits, so a mode such as 02700 is refused as
  // well.
  if ((st.st_mode & 07777) != 0700) return fail("the folder's mode must be 0700");
  return {};
}

}  // namespace

void TestControl::start_from_env(ControlTarget target) {
  const char* value = std::getenv(kControlVariable);
  if (!value || !*value || g_server) return;
  const std::filesystem::path path(value);
  if (auto ok = check_folder(path.parent_path()); !ok) {
    std::fprintf(stderr, "[test-control] not opened (%s): %s\n", path.c_str(), ok.error().c_str());
    return;
  }
  struct stat st {};
  // A socket file left by an earlier run would make the bind fail, so it is removed. Anything else
  // at that path is left alone, and the bind then reports the error.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());

  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  // The chmod comes between bind and listen because the file exists only after bind and peers can
  // connect only after listen; the mode is thus set before the first connection.
  const bool ok = socket && g_socket_bind(socket, address, FALSE, &error) && chmod(path.c_str(), 0600) == 0 &&
                  g_socket_listen(socket, &error);
  g_object_unref(address);
  if (!ok) {
    std::fprintf(stderr, "[test-control] not opened (%s): %s\n", path.c_str(),
                 error ? error->message : base::fs_util::os_error_text(errno).c_str());
    if (error) g_error_free(error);
    if (socket) g_object_unref(socket);
    return;
  }
  // Must be set before the service starts, since on_incoming's Clients use g_server without a null
  // check.
  g_server = new Server{std::move(target), nullptr, {}, {}};
  g_server->service = g_socket_service_new();
  g_socket_listener_add_socket(G_SOCKET_LISTENER(g_server->service), socket, nullptr, nullptr);
  g_object_unref(socket);
  g_signal_connect(g_server->service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(g_server->service);
}

// The payload is pasted in unquoted, so it must be JSON text without a raw line break, or the peer
// would see a broken line. Name "x" with payload "1" gives {"event":"x","payload":1}.
void TestControl::publish_event(const std::string& name, const std::string& payload) {
  if (!g_server || g_server->event_clients.empty()) return;
  std::string line = "{\"event\":" + base::json_text::dump(nlohmann::json(name)) + ",\"payload\":" + payload + "}";
  // Loops over a copy, so a change to event_clients during a send cannot upset the iteration.
  for (Client* client : std::set<Client*>(g_server->event_clients)) client->send(line);
}

}  // namespace quorvi::shell

#endif
