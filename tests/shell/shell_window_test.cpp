// The real application in its own desktop session: the window, the page and its
// assets, the injected script API, file drops, event order, window drags and exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "gui_harness.hpp"
#include "support/test_env.hpp"

namespace quorvi::test {
namespace {

TEST(ShellWindow, OneUndecoratedWindowOfTheDesignedSizeShowsThePages) {
  RunningApp app;
  const auto id = visible_quorvi_window();
  ASSERT_TRUE(id) << app.err();
  const auto geometry = window_geometry(*id);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1180);
  EXPECT_EQ(geometry->height, 780);
  const auto hints = run_tool({"xprop", "-id", *id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("minimum size: 980 by 640"), std::string::npos) << hints.out;

  EXPECT_EQ(app.eval("return document.title"), "Quorvi");
  EXPECT_EQ(app.eval("return Object.keys(vindrellAPI).length"), 252);
  EXPECT_EQ(app.eval("return vindrellAPI.getAuthToken"), nullptr);

  // What a user sees: the page is drawn (text and bar), not an empty surface. The first
  // frames may still be on their way, so look again until it shows or time is up.
  const auto shot = artifacts_dir() / "window.png";
  const std::string crop = std::to_string(geometry->width) + "x" + std::to_string(geometry->height) + "+" +
                           std::to_string(geometry->x) + "+" + std::to_string(geometry->y);
  int colours = 0;
  wait_until(
      [&] {
        if (run_tool({"import", "-window", "root", "-crop", crop, "+repage", shot.string()}).status != 0) return false;
        const auto counted = run_tool({"identify", "-format", "%k", shot.string()});
        colours = counted.status == 0 ? std::atoi(counted.out.c_str()) : 0;
        return colours >= 16;
      },
      30s, 250ms);
  EXPECT_GE(colours, 16) << "screenshot kept at " << shot;
}

TEST(ShellWindow, AssetsAreServedFromTheAppSchemeUnderThePagePolicy) {
  RunningApp app;
  const std::string bridge = read_file(source_path("ui/public/brask-compat.js"));
  EXPECT_EQ(app.eval(R"JS(
    const r = await fetch('/brask-compat.js?v=1');
    return [r.status, r.headers.get('content-type'), await r.text()];)JS"),
            nlohmann::ordered_json::array({200, "text/javascript; charset=utf-8", bridge}));
  EXPECT_EQ(app.eval(R"JS(
    const missing = await fetch('/nope');
    const page = await (await fetch('/404.html')).text();
    const head = await fetch('/', {method: 'HEAD'});
    return [missing.status, (await missing.text()) === page, head.status, head.headers.get('content-type')];)JS"),
            nlohmann::ordered_json::array({404, true, 200, "text/html; charset=utf-8"}));
  // Paths only ever look up the table.
  EXPECT_EQ(app.eval(R"JS(
    const paths = ['/..%2f..%2fetc%2fpasswd', '/%2e%2e/%2e%2e/etc/passwd', '/' + 'a'.repeat(5000), '/%zz', '/%00'];
    return Promise.all(paths.map(async p => (await fetch(p)).status));)JS"),
            nlohmann::ordered_json::array({404, 404, 404, 404, 404}));

  const auto policy = app.eval("return (await fetch('/')).headers.get('content-security-policy')");
  ASSERT_TRUE(policy.is_string());
  EXPECT_TRUE(policy.get<std::string>().starts_with("default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-"))
      << policy;
  EXPECT_NE(policy.get<std::string>().find("; form-action 'none'"), std::string::npos);

  // The page hashes cancel 'unsafe-inline': an injected inline script is refused. An
  // allowed one would have run as it was added; the report of the refusal comes a task
  // later, and on a loaded machine later than 300 ms.
  EXPECT_EQ(app.eval(R"JS(
    const violated = new Promise(r => document.addEventListener('securitypolicyviolation', () => r(true)));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    const ran = window.__inlineRan === true;
    return [ran, await Promise.race([violated, new Promise(r => setTimeout(() => r(false), 10000))])];)JS"),
            nlohmann::ordered_json::array({false, true}));
}

TEST(ShellWindow, LoopbackIsReachableButForeignPlainHttpAndOtherOriginsAreNot) {
  // A loopback stand-in that allows cross-origin reads.
  const auto root = env().root / "www";
  std::filesystem::create_directories(root);
  write_file(root / "index.html", "hello");
  write_file(root / "serve.py",
             "import http.server, sys\n"
             "class H(http.server.SimpleHTTPRequestHandler):\n"
             "    def end_headers(self):\n"
             "        self.send_header('Access-Control-Allow-Origin', '*')\n"
             "        super().end_headers()\n"
             "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
             "print(s.server_address[1], flush=True)\n"
             "s.serve_forever()\n");
  RunOptions options;
  options.cwd = root;
  Child server({"/usr/bin/python3", (root / "serve.py").string()}, options);
  const auto port = server.read_line(30s);
  ASSERT_TRUE(port);

  RunningApp app;
  EXPECT_EQ(app.eval("return (await fetch('http://127.0.0.1:" + *port + "/index.html')).status"), 200);
  EXPECT_EQ(app.eval("try { await fetch('http://[::1]:9/'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "blocked");
  app.eval("location.href = 'http://127.0.0.1:" + *port + "/'; return null");
  // The navigation is refused: the page stays on the app's origin and keeps working.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.wait_ready(10s));
  EXPECT_EQ(app.eval("return location.origin"), "brask://localhost");
}

TEST(ShellWindow, InvokeRefusesCommandsOutsideTheAllowListAndKeepsReplyKeyOrder) {
  RunningApp app;
  for (const std::string command : {"Brask_compat_call", "plugin:window|set_size", "plugin:deep-link|get_current"}) {
    EXPECT_EQ(app.eval_error("await window.__BRASK__.invoke('" + command + "', {})"),
              "command " + command + " is not allowed");
  }
  EXPECT_EQ(app.eval("const r = await window.__BRASK__.invoke('quorvi_test_echo', {z: 1, a: 2});"
                     "return [JSON.stringify(r), Object.keys(r)]"),
            nlohmann::ordered_json::parse(R"([ "{\"z\":1,\"a\":2}", ["z", "a"] ])"));
  // The API is the shell's: read-only.
  EXPECT_EQ(app.eval("window.__BRASK__ = null; return typeof window.__BRASK__.invoke"), "function");
  // Messages that bypass the injected API are refused with a text.
  EXPECT_EQ(app.eval("const h = window.webkit.messageHandlers.brask; const out = [];"
                     "for (const m of ['no separator', 42, {cmd: 'brask_compat_call'}]) {"
                     "  try { out.push(await h.postMessage(m)); } catch (e) { out.push(String(e)); } }"
                     "return out"),
            nlohmann::ordered_json::parse(R"(["0invalid invoke message","0invalid invoke message",
                                              "0invalid invoke message"])"));
  // A large answer comes as a ticket the page redeems once from the app's origin; it
  // still arrives whole, before the answers and events sent after it.
  EXPECT_EQ(app.eval(R"JS(
    const big = 'x\u00e9\u4e2d'.repeat(400000);
    const order = [];
    const release = await window.__BRASK__.listen('theme-color-changed', () => order.push('event'));
    const first = window.__BRASK__.invoke('quorvi_test_echo', {big})
        .then(r => order.push(r.big === big ? 'large' : 'wrong'));
    const second = vindrellAPI.setThemeColor('#112233').then(() => order.push('answer'));
    await Promise.all([first, second]);
    release();
    const ticket = await window.webkit.messageHandlers.brask.postMessage(
        'quorvi_test_echo\n' + JSON.stringify({big}));
    const url = '/__brask/answer/' + ticket.slice(1);
    const once = await fetch(url).then(r => r.text());
    const again = await fetch(url).then(r => r.status);
    const wrong = await fetch('/__brask/answer/0123').then(r => r.status);
    return [order, ticket[0], once === '1' + JSON.stringify({big}), again, wrong])JS"),
            nlohmann::ordered_json::parse(R"([["large", "event", "answer"], "2", true, 404, 404])"));
  // One made on another thread comes packed, and the page still gets the same text.
  EXPECT_EQ(app.eval(R"JS(
    const big = 'y\u00e9\u4e2d"\n'.repeat(400000) + Math.random();
    const echoed = await window.__BRASK__.invoke('quorvi_test_echo_later', {big});
    const ticket = await window.webkit.messageHandlers.brask.postMessage(
        'quorvi_test_echo_later\n' + JSON.stringify({big}));
    const response = await fetch('/__brask/answer/' + ticket.slice(1));
    const bytes = (await response.arrayBuffer()).byteLength;
    return [echoed.big === big, ticket[0], response.headers.get('Content-Type'), bytes < big.length / 10])JS"),
            nlohmann::ordered_json::parse(R"([true, "2", "application/x-brask-deflate", true])"));
  // A page that reloads with calls in flight loses their answers, and nothing else.
  app.eval(
      "for (let i = 0; i < 200; i++) window.__BRASK__.invoke('brask_compat_call',"
      " {request: {method: 'noSuchMethod', args: []}}); window.__leaving = true; location.reload(); return null");
  EXPECT_TRUE(app.wait_ready(30s));
  EXPECT_EQ(app.eval("return (await vindrellAPI.loadPage('nope')).success"), true);
}

TEST(ShellWindow, FileDropsReachTheDropHandlerAndEventsKeepTheirOrder) {
  RunningApp app;
  app.eval(
      "window.__drops = []; await window.__BRASK__.window.onDragDropEvent(p => window.__drops.push(p));"
      "window.__seen = []; await window.__BRASK__.listen('bulk', p => window.__seen.push(p)); return null");
  const auto home = env().home.string();
  ASSERT_TRUE(app.request({{"cmd", "drop"}, {"uris", {"file://" + home + "/a%20b.yaml", "https://example.com/x"}}})
                  .contains("ok"));
  ASSERT_TRUE(wait_until([&] { return app.eval("return window.__drops.length") == 1; }));
  // Compared as objects: the order of the payload's members is not part of the contract.
  EXPECT_EQ(nlohmann::json::parse(app.eval("return window.__drops[0]").dump()),
            nlohmann::json::parse(R"({"paths":[")" + home + R"(/a b.yaml"],"type":"drop"})"));

  nlohmann::json payloads = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) payloads.push_back(i);
  ASSERT_TRUE(app.request({{"cmd", "emit"}, {"event", "bulk"}, {"payloads", payloads}}).contains("ok"));
  ASSERT_TRUE(wait_until([&] { return app.eval("return window.__seen.length") == 1000; }));
  EXPECT_EQ(app.eval("return window.__seen.every((v, i) => v === i)"), true);
}

TEST(ShellWindow, DraggingTheTitleBarMovesTheWindowUnderAWindowManager) {
  Child wm({"/usr/bin/openbox", "--sm-disable"});
  RunningApp app;
  const auto id = visible_quorvi_window();
  ASSERT_TRUE(id);
  // Let the window manager take the window over (it may move it to place it).
  std::optional<Geometry> before;
  ASSERT_TRUE(wait_until(
      [&] {
        auto g = window_geometry(*id);
        const bool settled = g && before && g->x == before->x && g->y == before->y;
        before = g;
        return settled;
      },
      30s, 300ms));
  const int x = before->x + 300;
  const int y = before->y + 20;  // inside the 48 px bar
  const auto window_moved = [&] {
    auto g = window_geometry(*id);
    return g && (g->x != before->x || g->y != before->y);
  };
  // The page asks the shell to move the window while the button is held. On a loaded
  // machine that request can come seconds after the press: the button stays held, and
  // the pointer keeps moving (to and fro over 150 px), until the window has moved or 10 s
  // have passed; a move begun after the release would follow nothing.
  auto drag_once = [&] {
    run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    run_tool({"xdotool", "mousedown", "1"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int step = 1; std::chrono::steady_clock::now() < deadline; ++step) {
      std::this_thread::sleep_for(60ms);
      const int reach = step % 20 < 10 ? step % 10 + 1 : 10 - step % 10;
      run_tool({"xdotool", "mousemove", std::to_string(x + reach * 15), std::to_string(y + reach * 10)});
      if (step >= 10 && step % 5 == 0 && window_moved()) break;
    }
    run_tool({"xdotool", "mouseup", "1"});
  };
  bool moved = false;
  for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
    drag_once();
    moved = wait_until(window_moved, 5s, 100ms);
  }
  EXPECT_TRUE(moved) << app.err();
}

TEST(ShellWindow, EveryExitRequestEndsWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(RunningApp&)> request;
  };
  const std::vector<Case> cases{
      {"exit 1",
       [](RunningApp& app) {
         app.request({{"cmd", "exit"}, {"code", 1}});
       }},
      {"SIGTERM", [](RunningApp& app) { app.signal(SIGTERM); }},
      {"SIGINT", [](RunningApp& app) { app.signal(SIGINT); }},
      {"SIGHUP", [](RunningApp& app) { app.signal(SIGHUP); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    c.request(app);
    const auto result = app.wait_exit(60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

TEST(ShellWindow, WithoutASessionBusTheApplicationRunsOnItsOwn) {
  RunningApp app({.args = {}, .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}});
  EXPECT_EQ(app.eval("return document.title"), "Quorvi");
  const auto err = app.err();
  std::size_t lines = 0;
  for (auto at = err.find("[single-instance]"); at != std::string::npos; at = err.find("[single-instance]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace
}  // namespace quorvi::test
