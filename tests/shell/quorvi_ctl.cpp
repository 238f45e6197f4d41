// quorvi-ctl: drives a running test build of Quorvi through its control socket (the
// path in QUORVI_TEST_CONTROL).
//
//   quorvi-ctl eval BODY                 prints the value (JSON) of BODY run as an async function
//   quorvi-ctl events [COUNT]            prints emitted events, one JSON line each (COUNT: then stop)
//   quorvi-ctl window ACTION             close | show | hide | minimize | maximize | unmaximize
//   quorvi-ctl state                     prints the window state
//   quorvi-ctl exit CODE | quit
//   quorvi-ctl emit EVENT PAYLOAD...     emits each JSON payload from a worker thread
//   quorvi-ctl drop URI...               a file drop of these URIs
//   quorvi-ctl dialog PATH|cancel        the next file dialog answers this without showing
//   quorvi-ctl click SELECTOR [--button N] [--mods ctrl,shift]
//                                        a real click at the centre of the first match
//   quorvi-ctl key COMBO...              real key presses ("ctrl+r", "F12", "Escape", ...)
//   quorvi-ctl type TEXT                 a real key press for each character
//   quorvi-ctl screenshot FILE           the window as a PNG; prints {"width","height","colours"}
//
// Exit status 0 on success; an error answer is printed on standard error with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control_client.hpp"
#include "base/json_text.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quorvi-ctl eval BODY | events [COUNT] | window ACTION | state | exit CODE | quit |\n"
               "                  emit EVENT PAYLOAD... | drop URI... | dialog PATH|cancel |\n"
               "                  click SELECTOR [--button N] [--mods ctrl,shift] | key COMBO... | type TEXT |\n"
               "                  screenshot FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const char* path = std::getenv("QUORVI_TEST_CONTROL");
  if (!path || !*path) {
    std::fprintf(stderr, "quorvi-ctl: QUORVI_TEST_CONTROL is not set\n");
    return 2;
  }
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);

  nlohmann::json request{{"cmd", cmd}};
  if (cmd == "eval" && rest.size() == 1) {
    request["body"] = rest[0];
  } else if (cmd == "window" && rest.size() == 1) {
    request["action"] = rest[0];
  } else if (cmd == "exit" && rest.size() == 1) {
    request["code"] = std::atoi(rest[0].c_str());
  } else if (cmd == "emit" && !rest.empty()) {
    request["event"] = rest[0];
    request["payloads"] = nlohmann::json::array();
    for (std::size_t i = 1; i < rest.size(); ++i) {
      auto payload = nlohmann::json::parse(rest[i], nullptr, false);
      if (payload.is_discarded()) {
        std::fprintf(stderr, "quorvi-ctl: payload %zu is not JSON\n", i);
        return 2;
      }
      request["payloads"].push_back(payload);
    }
  } else if (cmd == "drop") {
    request["uris"] = rest;
  } else if (cmd == "dialog" && rest.size() == 1) {
    request["answer"] = rest[0] == "cancel" ? nlohmann::json(nullptr) : nlohmann::json(rest[0]);
  } else if (cmd == "click" && !rest.empty()) {
    request["selector"] = rest[0];
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == "--button" && i + 1 < rest.size()) {
        request["button"] = std::atoi(rest[++i].c_str());
      } else if (rest[i] == "--mods" && i + 1 < rest.size()) {
        request["mods"] = rest[++i];
      } else {
        return usage();
      }
    }
  } else if (cmd == "key" && !rest.empty()) {
    request["keys"] = rest;
  } else if (cmd == "type" && rest.size() == 1) {
    request["text"] = rest[0];
  } else if (cmd == "screenshot" && rest.size() == 1) {
    std::error_code error;
    const auto file = std::filesystem::absolute(rest[0], error);
    if (error) return usage();
    request["file"] = file.string();
  } else if (cmd == "events" && rest.size() <= 1) {
  } else if ((cmd == "state" || cmd == "quit") && rest.empty()) {
  } else {
    return usage();
  }

  auto client = quorvi::test::ControlClient::connect(path);
  if (!client) {
    std::fprintf(stderr, "quorvi-ctl: cannot connect to %s\n", path);
    return 1;
  }
  auto answer = client->request(request, 120s);
  if (!answer) {
    std::fprintf(stderr, "quorvi-ctl: no answer\n");
    return 1;
  }
  if (answer->contains("err")) {
    std::fprintf(stderr, "%s\n", (*answer)["err"].get<std::string>().c_str());
    return 1;
  }
  if (cmd != "events") {
    std::printf("%s\n", quorvi::base::json_text::dump((*answer)["ok"]).c_str());
    return 0;
  }
  long remaining = rest.empty() ? -1 : std::atol(rest[0].c_str());
  while (remaining != 0) {
    auto line = client->read(24h);
    if (!line) break;
    std::printf("%s\n", quorvi::base::json_text::dump(*line).c_str());
    std::fflush(stdout);
    if (remaining > 0) --remaining;
  }
  return 0;
}
