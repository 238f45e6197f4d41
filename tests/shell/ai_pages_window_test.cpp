// The AI settings and AI assistant pages in the real window, against the real relay, the
// fake core and a local stand-in playing the AI service: configurations and their
// secrets, tool rounds in both formats and in compatibility mode, the round limit,
// stopping, the editing tools and the assistant's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/core_fixture.hpp"
#include "gui_harness.hpp"
#include "support/fake_core.hpp"
#include "support/standin.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The tests below lean on counts in this text: "mixed-port: 7890" and "rules:" stand in it once,
// "type: ss" twice. That makes the first a valid edit target and the last an ambiguous one. HK-01
// comes first in the group.
constexpr const char* kWork =
    "mixed-port: 7890\n"
    "proxies:\n"
    "  - name: HK-01\n"
    "    type: ss\n"
    "    server: 127.0.0.1\n"
    "  - name: JP-01\n"
    "    type: ss\n"
    "    server: 127.0.0.1\n"
    "proxy-groups:\n"
    "  - name: PROXY\n"
    "    type: select\n"
    "    proxies: [HK-01, JP-01]\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Compared with the whole text of the last answer, so it must match the page's message character
// for character.
constexpr const char* kLimitText = "⚠️ 工具调用轮次已达上限，已停止继续执行。";

// One server-sent event. dump() escapes line breaks, so a value fits on a single data line, and
// the blank line after it ends the event.
std::string sse(const json& value) { return "data: " + value.dump() + "\n\n"; }

// Without FINISH the finish_reason member is left out altogether. The closing delta of a tool
// answer passes "tool_calls".
json openai_delta(const json& delta, const char* finish = nullptr) {
  json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return json{{"choices", json::array({choice})}};
}

json stream_reply(const json& chunks) {
  return json{{"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}};
}

// An OpenAI answer of plain text.
json openai_text(const std::string& text) {
  return stream_reply(json::array({sse(openai_delta({{"content", text}})), "data: [DONE]\n\n"}));
}

// An OpenAI answer that calls tools, each {name, arguments object}, in one delta each.
json openai_calls(const std::vector<std::pair<std::string, json>>& calls) {
  // Indexes and ids start again at 0 in each answer, so two calls become call_0 and call_1. The
  // arguments are dumped to a string because this format carries them as JSON text inside the
  // JSON.
  json chunks = json::array();
  int index = 0;
  for (const auto& [name, args] : calls) {
    chunks.push_back(sse(
        openai_delta({{"tool_calls", json::array({{{"index", index},
                                                   {"id", "call_" + std::to_string(index)},
                                                   {"type", "function"},
                                                   {"function", {{"name", name}, {"arguments", args.dump()}}}}})}})));
    ++index;
  }
  // An empty delta with a finish reason closes the calls, then the [DONE] line ends the stream.
  chunks.push_back(sse(openai_delta(json::object(), "tool_calls")));
  chunks.push_back("data: [DONE]\n\n");
  return stream_reply(chunks);
}

// Logged headers are [name, value] pairs. Their names are lowered before the comparison, so NAME
// must be given in lower case. A missing header gives an empty string, which then fails the
// caller's comparison.
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    std::string key = h[0];
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == name) return h[1];
  }
  return {};
}

// The tool messages of a logged OpenAI request, in order.
std::vector<std::string> tool_contents(const json& request) {
  // A request repeats its conversation so far, so results of earlier rounds and answers are in
  // here too. Callers that want the newest ones take them from the end, or start a new
  // conversation first.
  std::vector<std::string> out;
  const auto body = json::parse(request["body"].get<std::string>());
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") out.push_back(m["content"]);
  }
  return out;
}

struct AiPages {
  // Starts without routes, so a request that a test did not prepare for is answered with 404. Each
  // section puts in its own routes before it acts.
  Standin ai{json{{"routes", json::array()}, {"default", {{"status", 404}, {"body", "not found"}}}}};
  // PROXY lists two nodes, which is where the "2 nodes" in the query_proxies result further down
  // comes from.
  FakeCoreScript script{json::parse(R"({"run":{"mixed_port":-1},
      "proxies":{"HK-01":{},"JP-01":{},"PROXY":{"all":["HK-01","JP-01"]},"GLOBAL":{"all":["PROXY"]}}})")};
  ToolStubs stubs;
  std::unique_ptr<RunningApp> app;
  std::size_t seen = 0;       // AI requests already looked at
  std::string console_lines;  // what the console recorders saw before each reload

  // The order counts: the setting is written before the app starts, the core is installed before
  // startMihomo, and Work is made the preferred configuration before the core starts. Work2 is
  // saved but not preferred, so it can be deleted later without touching the running
  // configuration.
  AiPages() {
    run_tool({program("quorvi-devtool").string(), "setting-set", "autoCheckUpdate", "false"});
    AppOptions options;
    options.env = stubs.app_env();
    // Laid over the stubs' environment, so the script's value wins where both set the same name.
    for (const auto& [k, v] : script.env()) options.env[k] = v;
    app = std::make_unique<RunningApp>(options);
    app->install_core_after_autostart();
    // The YAML is dumped as JSON to make it a valid JavaScript string literal, with its line
    // breaks and quotes escaped.
    const auto saved = app->eval(
        "const w = await vindrellAPI.saveSubscription('local:imported', " + json(std::string(kWork)).dump() +
        ", 'Work', null);"
        "const w2 = await vindrellAPI.saveSubscription('local:imported', 'rules:\\n  - MATCH,DIRECT\\n', 'Work2', "
        "null);"
        "await vindrellAPI.setPreferredConfig(w.filePath);"
        "const started = await vindrellAPI.startMihomo();"
        "return [w.success, w2.success, started.success]");
    EXPECT_EQ(saved, ordered::parse("[true,true,true]")) << saved.dump();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(ai.port()); }

  // Loads ROUTE in LANGUAGE, with a console recorder that keeps every line.
  void open(const std::string& route, const std::string& language) {
    // The recorder's lines live in the document and go with it, so they are collected before the
    // reload for the key search at the end of the test. The fallback covers the first document,
    // which has no recorder yet.
    console_lines += app->eval("return window.__console || []").dump();
    // The old document is marked, so nothing below mistakes it for the new one.
    app->eval("window.__aiOld = true; localStorage.setItem('language', '" + language +
              "'); window.__leaving = true; setTimeout(() => location.assign('" + route + "'), 0); return null");
    // Gives the navigation time to begin. The check of the mark below is what settles that the new
    // document is there.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(app->wait_ready(30s));
    // The path is compared exactly, so ROUTE needs its closing slash, as in /ai-settings/. The
    // heading shows that the page has rendered and not merely loaded.
    ASSERT_TRUE(wait_until(
        [&] {
          // An answer may fail while the document is being replaced: asked directly, not through eval().
          const auto answer = app->request({{"cmd", "eval"},
                                            {"body", "return !window.__aiOld && location.pathname === '" + route +
                                                         "' && !!document.querySelector('[data-ai-heading]')"}});
          return answer.contains("ok") && answer["ok"] == true;
        },
        20s));
    // Listeners and wrappers belong to one document, so they are put in again after each load.
    record_console();
  }

  void record_console() {
    // Wraps each console method and still calls the original. Strings are kept as they are, other
    // values as JSON, and what JSON cannot express, such as a cyclic object, as String() gives it.
    // The toast list starts empty here, which is why tests can wait for a length of 1 after open()
    // and read entry 0.
    app->eval(R"JS(
      window.__console = window.__console || [];
      for (const level of ['log', 'debug', 'info', 'warn', 'error']) {
        const original = console[level].bind(console);
        console[level] = (...args) => {
          window.__console.push(args.map(a => { try { return typeof a === 'string' ? a : JSON.stringify(a); }
                                                 catch { return String(a); } }).join(' '));
          original(...args);
        };
      }
      window.__toasts = [];
      window.addEventListener('quorvi:toast', e => window.__toasts.push(e.detail.message));
      return null)JS");
  }

  ordered eval(const std::string& body) { return app->eval(body); }
  // Waits for two things before the real click: no notice on the page, and an element that matches
  // SELECTOR. The selector goes through JSON to become a quoted script string, so it may hold
  // double quotes itself.
  bool click(const std::string& selector) {
    // Notices stand over the lower right corner, where the form's buttons are.
    EXPECT_TRUE(
        wait_until([&] { return eval("return document.querySelectorAll('[data-notice-type]').length") == 0; }, 10s));
    EXPECT_TRUE(
        wait_until([&] { return eval("return !!document.querySelector(" + json(selector).dump() + ")") == true; }, 10s))
        << selector;
    const auto answer = app->click(selector);
    EXPECT_TRUE(answer.contains("ok")) << selector << " " << answer.dump();
    return answer.contains("ok");
  }
  // Real typing into SELECTOR: each step waits until the page has seen the last.
  void type_into(const std::string& selector, const std::string& text) {
    // A script expression for the element, not its value. It is looked up afresh in each step, so
    // a rerender in between does no harm.
    const std::string find = "document.querySelector(" + json(selector).dump() + ")";
    click(selector);
    EXPECT_TRUE(wait_until([&] { return eval("return document.activeElement === " + find) == true; }, 10s)) << selector;
    // A field may come prefilled, as the model does once the Claude format is chosen. Its text is
    // selected and deleted first, or the new text would be added to it.
    if (eval("return " + find + ".value") != "") {
      app->key({"ctrl+a", "BackSpace"});
      EXPECT_TRUE(wait_until([&] { return eval("return " + find + ".value") == ""; }, 10s)) << selector;
    }
    app->type(text);
    // The field must hold TEXT exactly, so this also fails when a keystroke is lost. Any tidying
    // the page does on saving is not seen here.
    EXPECT_TRUE(wait_until([&] { return eval("return " + find + ".value") == text; }, 10s))
        << selector << " " << eval("return " + find + ".value");
  }
  // A new, empty conversation: the welcome shows.
  void new_conversation() {
    const auto welcome = [&] { return eval("return !!document.querySelector('[data-ai-welcome]')") == true; };
    // No click is made when the welcome already shows, so an empty conversation is used as it is.
    // Otherwise up to three clicks are tried, each with three seconds to take effect.
    for (int attempt = 0; attempt < 3 && !welcome(); ++attempt) {
      click("[data-ai-new]");
      wait_until(welcome, 3s);
    }
    EXPECT_TRUE(welcome());
  }
  void fill(const std::string& field, const std::string& text) { type_into("[data-ai-field=\"" + field + "\"]", text); }

  std::vector<json> ai_requests(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : ai.log("request")) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  // Sends TEXT from the input and waits until the answer (with all its rounds) is done and
  // N more requests reached PATH. Answers those requests.
  std::vector<json> send(const std::string& text, const std::string& path, std::size_t n) {
    // Noted before typing, so that the requests of this answer are exactly those after the mark.
    // It stays set afterwards for callers that look for late requests.
    seen = ai_requests(path).size();
    type_into("[data-ai-input]", text);
    app->key({"Return"});
    // Both conditions are needed. The stop button is also absent before the answer starts, and the
    // Nth request is logged before its reply has been read to the end.
    EXPECT_TRUE(wait_until(
        [&] {
          return ai_requests(path).size() >= seen + n &&
                 eval("return !document.querySelector('[data-ai-stop]')") == true;
        },
        30s))
        << ai_requests(path).size() - seen;
    // Leaves time for a request too many to arrive. The result can then be longer than N, and the
    // caller's size check reports it.
    std::this_thread::sleep_for(300ms);
    auto all = ai_requests(path);
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
  }

  // Needs at least one assistant message on the page: without one the script returns null, and
  // get<std::string>() throws on that.
  std::string last_assistant() {
    return eval(
               "const all = [...document.querySelectorAll('[data-message-role=\"assistant\"] "
               "[data-message-content]')];"
               "return all.length ? all[all.length - 1].textContent : null")
        .get<std::string>();
  }

  // Reads the stored settings, not the page's state. The detour over text turns the ordered value
  // into plain json, and anything but an object, such as null before the first save, becomes an
  // empty object so that callers can use value() on it.
  json record() {
    auto value =
        json::parse(eval("return await vindrellAPI.getSetting('ai_assistant_settings', null)").dump())["value"];
    return value.is_object() ? value : json::object();
  }

  // Counts over the whole life of the fake core. The default "*" accepts any query, while an empty
  // QUERY matches only requests without one.
  std::size_t core_requests(const std::string& method, const std::string& path, const std::string& query = "*") {
    std::size_t n = 0;
    for (const auto& line : script.log("request")) {
      if (line.value("method", "") == method && line.value("path", "") == path &&
          (query == "*" || line.value("query", "") == query)) {
        ++n;
      }
    }
    return n;
  }

  // An unpainted window has few colours, so the picture is taken again until it has at least 16.
  // The heading then proves that it shows the right page in the right language.
  void screenshot(const std::string& name, const std::string& heading) {
    std::this_thread::sleep_for(500ms);  // the window's paint may trail the page's last change
    EXPECT_TRUE(wait_until([&] { return app->screenshot(name).value("colours", 0) >= 16; }, 20s, 500ms)) << name;
    EXPECT_EQ(eval("return document.querySelector('[data-ai-heading]').textContent"), heading) << name;
  }
};

// One long run in a single app, whose sections build on each other. The OpenAI configuration is
// saved first and the Claude one second, and many checks rely on these places in the record.
// Conversations, the active configuration and the request counts also carry over, so moving a
// section means checking what the later ones expect. The language matters too, since page texts
// and tool results are compared in it.
TEST(AiPages, ConfigurationsSecretsToolRoundsStopAndLimits) {
  AiPages p;
  RunningApp& app = *p.app;

  // ---- settings in Chinese: add an OpenAI configuration, test it, save it.
  p.open("/ai-settings/", "zh-CN");
  p.screenshot("ai-settings-zh", "AI 设置");
  p.ai.set_routes(json::array({{{"method", "GET"}, {"path", "/v1/models"}, {"json", {{"data", json::array()}}}}}));
  p.click("[data-ai-add]");
  ASSERT_TRUE(
      wait_until([&] { return p.eval("return !!document.querySelector('[data-ai-settings=\"add\"]')") == true; }));
  p.screenshot("ai-settings-add-zh", "添加 API 配置");
  EXPECT_EQ(p.eval("return document.querySelector('[data-ai-field=\"apiKey\"]').type"), "password");
  p.fill("apiKey", "sk-test-123");
  // The trailing slashes are on purpose. The address must still lead to /v1/models in the test
  // request, and be saved as /v1 without them.
  p.fill("baseUrl", p.base() + "/v1///");
  p.fill("model", "m1");
  // Read together after the last field is filled, to catch a later field that resets an earlier
  // one or text that landed in the wrong place.
  EXPECT_EQ(
      p.eval(
          "return ['apiKey', 'baseUrl', 'model'].map(f => document.querySelector(`[data-ai-field=\"${f}\"]`).value)"),
      ordered({"sk-test-123", p.base() + "/v1///", "m1"}));
  // The form has not been saved yet, so the test request has to use what was typed into it.
  p.click("[data-ai-test]");
  EXPECT_TRUE(wait_until([&] { return p.eval("return window.__toasts.length") == 1; }, 15s));
  EXPECT_EQ(p.eval("return window.__toasts[0]"), "连接测试成功");
  const auto models = p.ai_requests("/v1/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(header(models[0], "authorization"), "Bearer sk-test-123");
  p.click("[data-ai-save]");
  // The record is written after the click returns, so the test polls for it.
  EXPECT_TRUE(wait_until([&] { return p.record().value("configs", json::array()).size() == 1; }, 10s));
  auto rec = p.record();
  // No alias was typed, so the model's name m1 takes its place, and the first configuration
  // becomes active without being picked.
  EXPECT_EQ(rec["configs"][0]["baseUrl"], p.base() + "/v1");
  EXPECT_EQ(rec["configs"][0]["active"], true);
  EXPECT_EQ(rec["configs"][0]["apiKey"], "sk-test-123");
  EXPECT_EQ(rec["configs"][0]["alias"], "m1");

  // ---- a Claude configuration: tested, added inactive, then picked.
  p.ai.set_routes(json::array({{{"method", "POST"}, {"path", "/v1/messages"}, {"json", {{"id", "x"}}}}}));
  p.click("[data-ai-add]");
  p.click("[data-ai-format=\"claude\"]");
  // Picking the format fills in the default model. The test waits for it, because the request
  // checked below must carry that name.
  EXPECT_TRUE(wait_until(
      [&] {
        return p.eval("return document.querySelector('[data-ai-field=\"model\"]').value") ==
               "claude-sonnet-4-5-20250514";
      },
      5s));
  p.fill("apiKey", "sk-claude-1");
  // This address has no /v1, unlike the OpenAI one, yet the request is expected at /v1/messages.
  p.fill("baseUrl", p.base());
  p.click("[data-ai-test]");
  ASSERT_TRUE(wait_until([&] { return p.ai_requests("/v1/messages").size() == 1; }, 15s));
  const auto claude_test = p.ai_requests("/v1/messages")[0];
  EXPECT_EQ(header(claude_test, "x-api-key"), "sk-claude-1");
  EXPECT_EQ(header(claude_test, "anthropic-version"), "2023-06-01");
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(claude_test["body"],
            R"({"model":"claude-sonnet-4-5-20250514","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  p.click("[data-ai-save]");
  EXPECT_TRUE(wait_until([&] { return p.record().value("configs", json::array()).size() == 2; }, 10s));
  rec = p.record();
  // Adding a second configuration must not take the active place from the first.
  EXPECT_EQ(rec["configs"][1]["active"], false) << rec.dump();
  EXPECT_EQ(rec["activeConfigId"], rec["configs"][0]["id"]);
  // The app makes these ids. They are kept because selectors later on find a configuration by its
  // id.
  const std::string openai_id = rec["configs"][0]["id"];
  const std::string claude_id = rec["configs"][1]["id"];
  p.click("[data-ai-config=\"" + claude_id + "\"] [data-ai-select]");
  EXPECT_TRUE(wait_until([&] { return p.record().value("activeConfigId", "") == claude_id; }, 10s));

  // ---- secrets: not in the database file, not in the browser copy.
  const auto db_path = app_data_dir() / "config" / "quorvi.db";
  std::ifstream db(db_path, std::ios::binary);
  const std::string db_bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  // Without this check, a file that could not be read would pass both searches below.
  EXPECT_FALSE(db_bytes.empty());
  EXPECT_EQ(db_bytes.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(db_bytes.find("sk-claude-1"), std::string::npos);
  // SQLite keeps recent writes in the -wal file. Were it there, a key could sit in it unseen by
  // the search of the main file.
  EXPECT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));
  // The second search is the stricter one: the copy must not even have a member called apiKey,
  // whatever its value.
  const auto copy = p.eval("return localStorage.getItem('quorvi-ai-store')").get<std::string>();
  EXPECT_EQ(copy.find("sk-test-123"), std::string::npos);
  EXPECT_EQ(copy.find("apiKey"), std::string::npos);

  // ---- a Claude round after a reload (the key comes back from the record).
  p.open("/ai-assistant/", "zh-CN");
  p.screenshot("ai-assistant-zh", "AI 助手");
  // These lines end in one line break, without the blank line that sse() adds, so the reader has
  // to manage without blank lines between events.
  const auto claude_data = [](const json& v) { return "data: " + v.dump() + "\n"; };
  // The arguments are cut in the middle of a key: {"group_ and then name":"PROXY"}. Neither piece
  // is JSON by itself, so they can only be parsed once joined, giving {"group_name":"PROXY"}.
  json claude_call = json::array(
      {"event: content_block_start\n" +
           claude_data({{"type", "content_block_start"},
                        {"index", 0},
                        {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "query_proxies"}}}}),
       "event: content_block_delta\n" +
           claude_data({{"type", "content_block_delta"},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"group_"}}}}),
       "event: content_block_delta\n" +
           claude_data({{"type", "content_block_delta"},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", "name\":\"PROXY\"}"}}}}),
       "event: content_block_stop\n" + claude_data({{"type", "content_block_stop"}, {"index", 0}}),
       "event: message_stop\n" + claude_data({{"type", "message_stop"}})});
  json claude_text = json::array(
      {"event: content_block_delta\n" + claude_data({{"type", "content_block_delta"},
                                                     {"delta", {{"type", "text_delta"}, {"text", "PROXY 用 HK-01"}}}}),
       "event: message_stop\n" + claude_data({{"type", "message_stop"}})});
  // The replies are served in turn: the first request gets the tool call, and the second, which
  // carries the tool's result, gets the text.
  p.ai.set_routes(json::array({{{"method", "POST"},
                                {"path", "/v1/messages"},
                                {"replies", json::array({stream_reply(claude_call), stream_reply(claude_text)})}}}));
  auto rounds = p.send("查询", "/v1/messages", 2);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(header(rounds[0], "x-api-key"), "sk-claude-1");
  // The system prompt is a member of its own in this format, not a message. The number of tools
  // changes when a tool is added or removed, here and in the OpenAI check below.
  const auto c1 = json::parse(rounds[0]["body"].get<std::string>());
  EXPECT_EQ(c1["max_tokens"], 8192);
  EXPECT_TRUE(c1["system"].is_string() && c1["system"].get<std::string>().starts_with("You are Quorvi AI Assistant"));
  EXPECT_EQ(c1["tools"].size(), 17u);
  EXPECT_TRUE(c1["tools"][0].contains("input_schema"));
  // In this format the messages are the question at 0, the assistant's tool call at 1 and the
  // result at 2. The result goes back as a user message and is tied to its call by the id toolu_1.
  const auto c2 = json::parse(rounds[1]["body"].get<std::string>());
  EXPECT_EQ(c2["messages"][1]["content"][0]["input"], json::parse(R"({"group_name":"PROXY"})"));
  EXPECT_EQ(c2["messages"][2], json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
                                           R"("content":"代理组 \"PROXY\": Selector，当前: HK-01，共 2 个节点"}]})"));
  EXPECT_EQ(p.last_assistant(), "PROXY 用 HK-01");

  // ---- answers whose spaces collapse unchanged are laid out with pre-line (cheaper in
  // this engine): every visible character sits where pre-wrap puts it. The last text has
  // two spaces and keeps pre-wrap; its two layouts differ, so the comparison can tell.
  EXPECT_EQ(p.eval(R"JS(
    const bubbles = document.querySelectorAll('[data-message-role="assistant"] [data-message-content]');
    const real = bubbles[bubbles.length - 1];
    if (!real.classList.contains('whitespace-pre-line')) return 'the answer is not laid out with pre-line';
    let long = '';
    for (let i = 0; i < 80; ++i) long += '流式测试' + String(i).padStart(6, '0') + 'abcdefghij';
    const words = Array.from({length: 120}, (_, i) => 'word' + i + (i % 7 ? '' : ',')).join(' ');
    const texts = [long, words, 'Para one.\n\n' + words + '\n1. first\n2. second\n', '\n' + 'x'.repeat(900) + ' y\n',
                   'two  spaces ' + words];
    const place = (el, text) => {
      const base = el.getBoundingClientRect();
      const range = document.createRange();
      const at = [Math.round(base.width), Math.round(base.height)];
      for (let i = 0; i < text.length; ++i) {
        if (text[i] === ' ' || text[i] === '\n') continue;
        range.setStart(el.firstChild, i);
        range.setEnd(el.firstChild, i + 1);
        // The glyph's own box: a range that starts at a soft wrap also has a box at the
        // end of the line before.
        const boxes = range.getClientRects();
        const r = boxes[boxes.length - 1];
        at.push(Math.round((r.left - base.left) * 4), Math.round((r.top - base.top) * 4));
      }
      return at.join(',');
    };
    return texts.map(text => {
      const [wrap, line] = ['whitespace-pre-wrap', 'whitespace-pre-line'].map(mode => {
        const el = real.cloneNode(false);
        el.removeAttribute('data-message-content');
        el.classList.remove('whitespace-pre-wrap', 'whitespace-pre-line');
        el.classList.add(mode);
        el.textContent = text;
        real.parentElement.appendChild(el);
        return el;
      });
      const same = place(wrap, text) === place(line, text);
      wrap.remove();
      line.remove();
      return same;
    }))JS"),
            ordered::parse("[true, true, true, true, false]"));

  // ---- the OpenAI configuration again: a switch_proxy round with the arguments in pieces.
  p.open("/ai-settings/", "zh-CN");
  p.click("[data-ai-config=\"" + openai_id + "\"] [data-ai-select]");
  EXPECT_TRUE(wait_until([&] { return p.record().value("activeConfigId", "") == openai_id; }, 10s));
  p.open("/ai-assistant/", "zh-CN");
  // A new conversation keeps the message positions checked below fixed: system at 0, question at
  // 1, tool call at 2 and result at 3.
  p.new_conversation();
  // Only the first piece carries the id and the name; the rest are matched to it by index 0.
  // Joined, the arguments read {"group_name":"PROXY","proxy_name":"JP-01"}. No [DONE] line
  // follows, so the answer has to end without one.
  json switch_chunks = json::array(
      {sse(openai_delta(
           {{"tool_calls", json::array({{{"index", 0},
                                         {"id", "call_sw"},
                                         {"type", "function"},
                                         {"function", {{"name", "switch_proxy"}, {"arguments", ""}}}}})}})),
       sse(openai_delta(
           {{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "{\"group_name\":"}}}}})}})),
       sse(openai_delta(
           {{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", "\"PROXY\",\"proxy_name\""}}}}})}})),
       sse(openai_delta({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", ":\"JP-01\"}"}}}}})}})),
       sse(openai_delta(json::object(), "tool_calls"))});
  p.ai.set_routes(json::array({{{"method", "POST"},
                                {"path", "/v1/chat/completions"},
                                {"replies", json::array({stream_reply(switch_chunks), openai_text("好")})}}}));
  rounds = p.send("切换", "/v1/chat/completions", 2);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(header(rounds[0], "authorization"), "Bearer sk-test-123");
  // Parsed as ordered json because the check below is about the order of the members. It also
  // shows that nothing else is sent, such as max_tokens.
  const auto o1 = ordered::parse(rounds[0]["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : o1.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "tools"}));
  EXPECT_EQ(o1["tools"].size(), 17u);
  EXPECT_EQ(o1["messages"][0]["role"], "system");
  EXPECT_TRUE(o1["messages"][0]["content"].get<std::string>().starts_with(
      "You are Quorvi AI Assistant, helping users manage their proxy service and configuration."));
  // The count runs from the start of the core, so this also says that nothing earlier in the test
  // switched the group.
  EXPECT_TRUE(wait_until([&] { return p.core_requests("PUT", "/proxies/PROXY") == 1; }, 5s));
  for (const auto& line : p.script.log("request")) {
    if (line.value("method", "") == "PUT" && line.value("path", "") == "/proxies/PROXY") {
      EXPECT_EQ(json::parse(line.value("body", "{}")), json::parse(R"({"name":"JP-01"})"));
    }
  }
  const auto o2 = json::parse(rounds[1]["body"].get<std::string>());
  // The arguments must go back as the very text that was streamed, joined but not reformatted,
  // since they are compared as a string.
  EXPECT_EQ(o2["messages"][2]["tool_calls"],
            json::parse(R"([{"id":"call_sw","type":"function","function":{"name":"switch_proxy",)"
                        R"("arguments":"{\"group_name\":\"PROXY\",\"proxy_name\":\"JP-01\"}"}}])"));
  EXPECT_EQ(o2["messages"][3],
            json::parse(R"({"role":"tool","tool_call_id":"call_sw","content":"已将 PROXY 切换到 JP-01"})"));
  EXPECT_EQ(p.eval("return document.querySelector('[data-tool-chip=\"switch_proxy\"]').textContent"), "切换节点已完成");
  EXPECT_EQ(p.last_assistant(), "好");

  // ---- the round limit.
  p.ai.set_routes(json::array({{{"method", "POST"},
                                {"path", "/v1/chat/completions"},
                                {"replies", json::array({openai_calls({{"query_traffic", json::object()}})})}}}));
  rounds = p.send("流量", "/v1/chat/completions", 10);
  // An eleventh request would arrive in this pause. send() left its starting count in seen, so the
  // difference covers this answer alone.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(p.ai_requests("/v1/chat/completions").size() - p.seen, 10u);
  EXPECT_EQ(p.last_assistant(), kLimitText);

  // ---- editing tools: one change per answer, refused duplicates, invalid YAML rolled back.
  const auto config_text = [&] {
    return p.eval("return (await vindrellAPI.readConfigFile()).content").get<std::string>();
  };
  // Both are taken before the edits, to compare the file and the reloads with afterwards.
  const std::string before = config_text();
  const auto reloads = p.core_requests("PUT", "/configs", "force=true");
  // Four rounds. The first makes two edits in one answer, of which only the first may go through.
  // The second looks for text that occurs twice. The third opens a list it never closes, which
  // breaks the YAML. The fourth is plain text and ends the answer.
  p.ai.set_routes(json::array(
      {{{"method", "POST"},
        {"path", "/v1/chat/completions"},
        {"replies",
         json::array(
             {openai_calls({{"edit_config", {{"old_string", "mixed-port: 7890"}, {"new_string", "mixed-port: 7891"}}},
                            {"edit_config", {{"old_string", "rules:"}, {"new_string", "rules:"}}}}),
              openai_calls({{"edit_config", {{"old_string", "type: ss"}, {"new_string", "type: vmess"}}}}),
              openai_calls({{"edit_config", {{"old_string", "mixed-port: 7891"}, {"new_string", "mixed-port: ["}}}}),
              openai_text("完成")})}}}));
  p.new_conversation();
  rounds = p.send("改端口", "/v1/chat/completions", 4);
  ASSERT_EQ(rounds.size(), 4u);
  EXPECT_EQ(tool_contents(rounds[1]),
            (std::vector<std::string>{"配置已更新并重载", "已跳过：该资源已在本轮被修改，请重新读取后再次编辑"}));
  // back() on an empty list would be undefined, hence the check. The last entry is the result of
  // the round that has just ended, since earlier results are sent along before it.
  ASSERT_FALSE(tool_contents(rounds[3]).empty());
  EXPECT_EQ(tool_contents(rounds[2]).back(), "old_string 在配置中匹配到 2 处，请提供更多上下文使其唯一。");
  EXPECT_TRUE(tool_contents(rounds[3]).back().starts_with("编辑后 YAML 格式无效，已回滚。"));
  std::string expected = before;
  // 16 is the length of "mixed-port: 7890". Equality with this text shows that the first edit
  // landed and that the others left nothing behind.
  expected.replace(expected.find("mixed-port: 7890"), 16, "mixed-port: 7891");
  EXPECT_EQ(config_text(), expected);
  // Only a rise is asked for, not a certain number of reloads.
  EXPECT_GT(p.core_requests("PUT", "/configs", "force=true"), reloads);
  // Takes the first message with tool calls, which is the first round. The stored result of the
  // skipped edit is the short form, while the model was sent the full sentence.
  const auto stored_calls = p.eval(R"JS(const s = JSON.parse(localStorage.getItem('quorvi-ai-store'));
    const c = s.conversations.find(c => c.id === s.currentConversationId);
    return c.messages.filter(m => m.toolCalls).map(m => m.toolCalls.map(t => [t.status, t.result]))[0])JS");
  EXPECT_EQ(stored_calls, ordered::parse(R"([["completed","配置已更新并重载"],["completed","已跳过"]])"));
  // Opens the edit card's preview. Under load a real click right after a render can be
  // lost in the view, so a card still closed after a while is clicked once more.
  const auto open_tool_preview = [&] {
    const auto shown = [&] { return p.eval("return !!document.querySelector('[data-tool-preview]')") == true; };
    for (int attempt = 0; attempt < 2; ++attempt) {
      p.click("[data-tool-card=\"edit_config\"] button");
      if (wait_until(shown, 10s)) return true;
    }
    return false;
  };
  EXPECT_TRUE(open_tool_preview());
  p.screenshot("ai-assistant-tools-zh", "AI 助手");
  // The conversation is there again after the reload, so the same card can be opened in English.
  p.open("/ai-assistant/", "en-US");
  EXPECT_TRUE(open_tool_preview());
  p.screenshot("ai-assistant-tools-en", "AI Assistant");
  // Back to Chinese, because the tool results checked next are compared in that language.
  p.open("/ai-assistant/", "zh-CN");

  // ---- the assistant's limits.
  const auto patches = p.core_requests("PATCH", "/configs");
  // Set up after open(), as a reload would take the listener and its list away.
  p.eval(R"JS(window.__updates = [];
    window.addEventListener('profile-updated', e => window.__updates.push(e.detail)); return null)JS");
  // One answer with four calls: a setting the assistant may not change, one it may, an override
  // that does not exist, and the deletion of the unused configuration. A refusal or an error must
  // not keep the calls after it from running.
  p.ai.set_routes(json::array(
      {{{"method", "POST"},
        {"path", "/v1/chat/completions"},
        {"replies", json::array({openai_calls({{"modify_settings", {{"key", "kernelPath"}, {"value", "/bin/sh"}}},
                                               {"modify_settings", {{"key", "minimizeToTray"}, {"value", "false"}}},
                                               {"manage_overrides", {{"action", "delete"}, {"id", "nope"}}},
                                               {"manage_profiles", {{"action", "delete"}, {"profile_name", "Work2"}}}}),
                                 openai_text("好的")})}}}));
  const auto puts_before = p.core_requests("PUT", "/configs", "force=true");
  rounds = p.send("设置", "/v1/chat/completions", 2);
  ASSERT_EQ(rounds.size(), 2u);
  const auto limit_results = tool_contents(rounds[1]);  // the same conversation: this answer's are the last four
  ASSERT_GE(limit_results.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(limit_results.end() - 4, limit_results.end()),
            (std::vector<std::string>{"不允许修改设置 \"kernelPath\"，请在设置页面中修改",
                                      "设置 \"minimizeToTray\" 已更新为 false", "执行出错: 覆写项不存在",
                                      "已删除配置 \"Work2\""}));
  // The refused setting must not have been written at all. The accepted one came as the text
  // "false" and must be stored as a boolean.
  EXPECT_EQ(p.eval("return (await vindrellAPI.getSetting('kernelPath', null)).value"), nullptr);
  EXPECT_EQ(p.eval("return (await vindrellAPI.getSetting('minimizeToTray', null)).value"), false);
  // None of the four calls may reach the core: no change to its settings, and no reload, as Work2
  // was not the configuration in use.
  EXPECT_EQ(p.core_requests("PATCH", "/configs"), patches);
  EXPECT_EQ(p.core_requests("PUT", "/configs", "force=true"), puts_before);
  // Other parts of the page learn of the deletion through this event, which must come once and
  // name its source.
  EXPECT_EQ(p.eval("return window.__updates.filter(d => d.action === 'delete-profile')"
                   ".map(d => [d.source, typeof d.filePath])"),
            ordered::parse(R"([["ai-tools","string"]])"));

  // ---- compatibility mode: tools in the prompt, calls read back from the text.
  p.open("/ai-settings/", "zh-CN");
  p.click("[data-ai-config=\"" + openai_id + "\"]");
  p.click("button[role=\"switch\"]");
  p.click("[data-ai-save]");
  // A configuration without the member counts as off, so the wait ends only when the switch has
  // really been saved.
  EXPECT_TRUE(wait_until([&] { return p.record()["configs"][0].value("toolCallCompatMode", false); }, 10s));
  p.open("/ai-assistant/", "zh-CN");
  p.new_conversation();
  // Three calls inside the text. The first is well formed, the second is broken JSON, and the
  // third says "parameters" where the first says "arguments". Two results are expected below, so
  // the broken one is dropped and the other spelling is accepted.
  const std::string compat_text =
      "好的\n<tool_call>\n{\"name\": \"query_traffic\", \"arguments\": {}}\n</tool_call>\n"
      "<tool_call>{\"name\": \"broken\", </tool_call>\n"
      "<tool_call>{\"name\": \"switch_mode\", \"parameters\": {\"mode\": \"rule\"}}</tool_call>";
  p.ai.set_routes(json::array({{{"method", "POST"},
                                {"path", "/v1/chat/completions"},
                                {"replies", json::array({openai_text(compat_text), openai_text("完成")})}}}));
  const auto deletes = p.core_requests("DELETE", "/connections");
  rounds = p.send("模式", "/v1/chat/completions", 2);
  ASSERT_EQ(rounds.size(), 2u);
  const auto m1 = json::parse(rounds[0]["body"].get<std::string>());
  // The tools move from their own member into a message placed right after the system prompt.
  EXPECT_FALSE(m1.contains("tools"));
  EXPECT_TRUE(m1["messages"][1]["content"].get<std::string>().starts_with(
      "You have access to the following tools. To use a tool, respond with:"));
  EXPECT_EQ(tool_contents(rounds[1]).size(), 2u);
  // patches was counted before the limits section, which added none, so the one more is the mode
  // switch. Switching the mode also closes the connections, once.
  EXPECT_EQ(p.core_requests("PATCH", "/configs"), patches + 1);
  EXPECT_EQ(p.core_requests("DELETE", "/connections"), deletes + 1);
  // Goes through all such requests since the core started. They must carry the mode and nothing
  // else.
  for (const auto& line : p.script.log("request")) {
    if (line.value("method", "") == "PATCH" && line.value("path", "") == "/configs") {
      EXPECT_EQ(json::parse(line.value("body", "{}")), json::parse(R"({"mode":"rule"})"));
    }
  }
  // Switched off again so that the following sections use the normal format. The default of true
  // keeps a missing member from passing for off.
  p.open("/ai-settings/", "zh-CN");
  p.click("[data-ai-config=\"" + openai_id + "\"]");
  p.click("button[role=\"switch\"]");
  p.click("[data-ai-save]");
  EXPECT_TRUE(wait_until([&] { return !p.record()["configs"][0].value("toolCallCompatMode", true); }, 10s));

  // ---- stop: the relay drops the service's connection, nothing follows, a new answer streams.
  p.open("/ai-assistant/", "zh-CN");
  // Notes the id of each stream the page starts, for the late abort below. It is set up after
  // open(), as a reload would undo it.
  p.eval(R"JS(window.__ids = [];
    const start = vindrellAPI.aiProxyStreamStart;
    vindrellAPI.aiProxyStreamStart = (o) => { window.__ids.push(o.requestId); return start(o); };
    return null)JS");
  json slow = json::array();
  // 50 pieces with 200 ms each make about ten seconds, so the stop comes in the middle of the
  // answer.
  for (int i = 0; i < 50; ++i) slow.push_back({{"data", sse(openai_delta({{"content", "字"}}))}, {"pause_ms", 200}});
  p.ai.set_routes(json::array({{{"method", "POST"},
                                {"path", "/v1/chat/completions"},
                                {"replies", json::array({stream_reply(slow), openai_text("新的回答")})}}}));
  // send() cannot be used here because it waits for the answer to finish, so its steps are done by
  // hand.
  p.seen = p.ai_requests("/v1/chat/completions").size();
  p.type_into("[data-ai-input]", "慢");
  app.key({"Return"});
  // Two pieces on the page show that the answer is streaming. Stopping earlier might hit the
  // request before any text had come.
  ASSERT_TRUE(wait_until([&] { return p.last_assistant().find("字字") != std::string::npos; }, 15s));
  // The connection's number links this request to its entry in the close log.
  const long long conn = p.ai_requests("/v1/chat/completions").back()["conn"];
  p.click("[data-ai-stop]");
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& c : p.ai.log("close")) {
          if (c.value("conn", -1LL) == conn) return c.value("ended_by", "") == "peer";
        }
        return false;
      },
      2s, 20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
  // Time for a retry or a further round to show up; only the one stopped request may be there.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(p.ai_requests("/v1/chat/completions").size(), p.seen + 1);
  // Aborting a stream that has already ended is no error: the call succeeds and reports that it
  // aborted nothing.
  EXPECT_EQ(json::parse(p.eval("return await vindrellAPI.aiProxyStreamAbort(window.__ids[0])").dump()),
            json::parse(R"({"aborted":false,"success":true})"));
  rounds = p.send("再来", "/v1/chat/completions", 1);
  EXPECT_EQ(p.last_assistant(), "新的回答");

  // ---- an older browser copy with a key: read with it, rewritten without it, kept in the record.
  p.eval(R"JS(const copy = JSON.parse(localStorage.getItem('quorvi-ai-store'));
    copy.apiConfigs.push({id: 'cfg_old', alias: 'old', format: 'openai', apiKey: 'sk-old', baseUrl: 'http://127.0.0.1:1',
                          model: 'm', compatMode: false, active: false});
    localStorage.setItem('quorvi-ai-store', JSON.stringify(copy)); return null)JS");
  p.open("/ai-settings/", "zh-CN");
  // Picking a configuration makes the page save. The merged list then goes to the record with the
  // key, and to the browser copy without it.
  p.click("[data-ai-config=\"" + openai_id + "\"] [data-ai-select]");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto r = p.record();
        return r.value("configs", json::array()).size() == 3 && r["configs"][2].value("apiKey", "") == "sk-old";
      },
      10s))
      << p.record().dump();
  EXPECT_EQ(p.eval("return localStorage.getItem('quorvi-ai-store')").get<std::string>().find("sk-old"),
            std::string::npos);

  // ---- English: failures, screenshots, the missing-configuration dialog.
  p.open("/ai-settings/", "en-US");
  p.screenshot("ai-settings-en", "AI Settings");
  p.ai.set_routes(json::array({{{"method", "GET"}, {"path", "/v1/models"}, {"status", 401}, {"body", "bad key"}}}));
  p.click("[data-ai-config=\"" + openai_id + "\"]");
  p.click("[data-ai-test]");
  EXPECT_TRUE(wait_until([&] { return p.eval("return window.__toasts.length") == 1; }, 15s));
  EXPECT_EQ(p.eval("return window.__toasts[0]"), "Connection test failed: 401");
  // Leaves the form without saving, since the add button is on the list.
  p.click("[data-ai-back]");
  p.click("[data-ai-add]");
  p.screenshot("ai-settings-add-en", "Add API Config");

  p.open("/ai-assistant/", "en-US");
  p.new_conversation();
  p.screenshot("ai-assistant-en", "AI Assistant");
  // The page fits its area at the default size: nothing to scroll, the card's bottom shown.
  const char* overflow =
      "const c = document.querySelector('[data-content]'); const r = document.querySelector('[data-ai-assistant]')"
      "?.getBoundingClientRect(); return [c.scrollHeight - c.clientHeight, r ? Math.round(r.bottom - "
      "c.getBoundingClientRect().bottom) : null]";
  EXPECT_TRUE(wait_until(
      [&] {
        const auto o = p.eval(overflow);
        return o[0].get<int>() <= 0 && o[1].is_number() && o[1].get<int>() <= 0;
      },
      5s))
      << p.eval(overflow);
  p.ai.set_routes(
      json::array({{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"status", 401}, {"body", "bad key"}}}));
  p.send("hello", "/v1/chat/completions", 1);
  EXPECT_EQ(p.last_assistant(), "Error: API error 401: bad key");
  // no waiting mark stays above the error, also after a reload
  EXPECT_EQ(p.eval("return document.querySelectorAll('[data-waiting], [data-message-role=\"assistant\"]:not(:has([data-message-content]))').length"), 0);
  p.ai.set_routes(
      json::array({{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"status", 500}, {"body_bytes", 2097152}}}));
  p.send("again", "/v1/chat/completions", 1);
  const auto big = p.last_assistant();
  EXPECT_TRUE(big.starts_with("Error: API error 500: ")) << big.substr(0, 80);
  EXPECT_LE(big.size() - std::string("Error: API error 500: ").size(), 1048576u);
  EXPECT_GT(big.size(), 1000u);
  // The conversation dialog lists the conversations, the current one with its message
  // count and the day of its last change.
  p.click("[data-ai-conversations]");
  // The row's texts run together in textContent, so the expected string has no space between title
  // and count: a title "Abc" with 4 messages reads "Abc4 messages · " and then the date.
  const char* rows =
      "const s = JSON.parse(localStorage.getItem('quorvi-ai-store')); const c = s.conversations.find(c => c.id === "
      "s.currentConversationId); const row = document.querySelector(`[role=\"dialog\"] [data-conversation=\"${c.id}\"]`);"
      "return [document.querySelectorAll('[role=\"dialog\"] [data-conversation]').length === s.conversations.length,"
      " row?.textContent ?? null, c.title + c.messages.length + ' messages · ' + new Date(c.updatedAt).toLocaleDateString('en-US')]";
  EXPECT_TRUE(wait_until(
      [&] {
        const auto r = p.eval(rows);
        return r[0] == true && r[1] == r[2];
      },
      10s))
      << p.eval(rows);
  app.key({"Escape"});
  EXPECT_TRUE(wait_until([&] { return p.eval("return !document.querySelector('[role=\"dialog\"]')") == true; }, 5s));
  p.eval("await vindrellAPI.navigateTo('/ai-settings'); return null");
  ASSERT_TRUE(
      wait_until([&] { return p.eval("return !!document.querySelector('[data-ai-settings=\"main\"]')") == true; }));
  // This is the active configuration. Of the three in the record two stay, and neither may become
  // active by itself, so the page is left without one for the check below.
  p.click("[data-ai-config=\"" + openai_id + "\"] [data-ai-delete]");
  ASSERT_TRUE(
      wait_until([&] { return p.eval("return !!document.querySelector('[role=\"alertdialog\"]')") == true; }, 5s));
  p.click("[role=\"alertdialog\"] button:last-child");
  EXPECT_TRUE(wait_until([&] { return p.record().value("configs", json::array()).size() == 2; }, 10s));
  rec = p.record();
  // The default of true makes a missing active member fail as well.
  for (const auto& c : rec["configs"]) EXPECT_FALSE(c.value("active", true)) << rec.dump();

  p.open("/ai-assistant/", "en-US");
  EXPECT_TRUE(wait_until([&] { return p.eval("return document.querySelectorAll('[data-message-role]').length > 0") == true; }, 10s));
  EXPECT_EQ(p.eval("return document.querySelectorAll('[data-waiting]').length"), 0);
  // Counted before sending. Without an active configuration the dialog has to come up in place of
  // an answer, and the question must not be added to the conversation either.
  const auto count = p.eval("return document.querySelectorAll('[data-message-role]').length");
  p.type_into("[data-ai-input]", "anyone?");
  app.key({"Return"});
  EXPECT_TRUE(wait_until(
      [&] {
        return p.eval("return document.querySelector('[role=\"alertdialog\"] h2')?.textContent ?? null") ==
               "Please configure API first";
      },
      5s));
  EXPECT_EQ(p.eval("return document.querySelectorAll('[data-message-role]').length"), count);

  // ---- no key in the logs or on the console.
  const auto lines = p.console_lines + p.eval("return window.__console").dump();
  const auto err = app.err();
  for (const auto* key : {"sk-test-123", "sk-old", "sk-claude-1"}) {
    EXPECT_EQ(lines.find(key), std::string::npos) << key;
    EXPECT_EQ(err.find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace quorvi::test
