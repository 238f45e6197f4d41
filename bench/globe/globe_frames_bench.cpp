// The dot globe of /tools/mtr in the whole application, in process, in a desktop session
// of its own (the program re-runs itself under scripts/gui-session.sh):
//
// - globe_frame: the mean time of the globe's own frame callbacks over 300 frames while a
//   drag turns the camera. Floor: the same land dots, projected for a turning camera and
//   drawn with `arc` and `fill` in a bare loop on a canvas of equal size in the same page.
//   Target: <= 2.
// - Off screen: once the globe is moved out of view during an inertial turn, no frame of
//   it may run for 2 s; any frame fails the program.
//
// Floor and subject alternate in batches; the ratio is that of the two means.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "support/page_eval.hpp"
#include "support/ratio.hpp"
#include "support/window_session.hpp"

namespace {

using nlohmann::json;
using quorvi::bench::eval;
using quorvi::bench::failed;
using quorvi::bench::failures;
using quorvi::bench::print_ratio;

constexpr const char* kOrigin = "brask://localhost/";

// Frame callbacks are timed by wrapping requestAnimationFrame; a callback counts as the
// globe's when it asked the globe's canvas for its context (every frame of it does).
constexpr const char* kMeasure = R"JS(
  const canvas = document.querySelector('[data-dot-globe]');
  if (!canvas) return {error: 'no globe'};
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const original = window.requestAnimationFrame.bind(window);
  let painted = false;
  let waiting = null;
  const times = [];
  let offscreenFrames = 0;
  let countingOffscreen = false;
  canvas.getContext = function (...args) { painted = true; return HTMLCanvasElement.prototype.getContext.apply(this, args); };
  window.requestAnimationFrame = cb => original(ts => {
    painted = false;
    const t0 = performance.now();
    cb(ts);
    if (!painted) return;
    const took = performance.now() - t0;
    if (countingOffscreen) offscreenFrames += 1;
    times.push(took);
    if (waiting) { const w = waiting; waiting = null; w(); }
  });
  const nextGlobeFrame = () => new Promise(r => { waiting = r; });

  // The floor: the same dots, a bare projection and one path of arcs.
  const buffer = await (await fetch('/dashboard/globe-land-dots.bin')).arrayBuffer();
  const view = new DataView(buffer);
  const n = view.getInt32(0, false);
  const dots = [];
  for (let i = 0; i < n; i++) {
    const lat = view.getInt16(4 + 4 * i, false) / 100 * Math.PI / 180;
    const lon = view.getInt16(6 + 4 * i, false) / 100 * Math.PI / 180;
    dots.push([Math.cos(lat) * Math.sin(lon), Math.sin(lat), Math.cos(lat) * Math.cos(lon)]);
  }
  const box = canvas.getBoundingClientRect();
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  const floor = document.createElement('canvas');
  floor.style.cssText = `position:fixed;left:0;top:0;width:${box.width}px;height:${box.height}px;pointer-events:none`;
  floor.width = Math.round(box.width * ratio);
  floor.height = Math.round(box.height * ratio);
  document.body.appendChild(floor);
  let floorLon = 110;
  const floorFrame = () => new Promise(r => original(() => {
    const t0 = performance.now();
    const ctx = floor.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, box.width, box.height);
    floorLon -= 1.6;
    const l = floorLon * Math.PI / 180, p = 25 * Math.PI / 180;
    const cl = Math.cos(l), sl = Math.sin(l), cp = Math.cos(p), sp = Math.sin(p);
    const R = Math.min(0.48 * box.width, 0.61 * box.height), cx = box.width / 2, cy = box.height * 0.62;
    const radius = Math.min(1.5, Math.max(0.65, R / 130));
    ctx.beginPath();
    for (const v of dots) {
      const x = v[0] * cl - v[2] * sl, w = v[0] * sl + v[2] * cl;
      if (v[1] * sp + w * cp <= 0) continue;
      const sx = cx + x * R, sy = cy - (v[1] * cp - w * sp) * R;
      ctx.moveTo(sx + radius, sy);
      ctx.arc(sx, sy, radius, 0, Math.PI * 2);
    }
    ctx.fillStyle = 'rgba(100,108,116,0.55)';
    ctx.fill();
    r(performance.now() - t0);
  }));

  const centre = {x: box.left + box.width / 2, y: box.top + box.height / 2};
  const pointer = (type, x, y) => canvas.dispatchEvent(new PointerEvent(type, {bubbles: true, pointerId: 1, clientX: x, clientY: y}));
  const floorTimes = [];
  let globeTimes = [];
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 100; i++) floorTimes.push(await floorFrame());
    pointer('pointerdown', centre.x, centre.y);
    await sleep(100);
    times.length = 0;
    let x = centre.x;
    for (let i = 0; i < 100; i++) {
      const frame = nextGlobeFrame();
      x += 4;
      pointer('pointermove', x, centre.y);
      await frame;
    }
    globeTimes = globeTimes.concat(times.slice(0, 100));
    pointer('pointerup', x, centre.y);
    await sleep(300);
  }
  floor.remove();

  // An inertial turn, then the globe out of view: no frame of it may run.
  pointer('pointerdown', centre.x, centre.y);
  pointer('pointermove', centre.x + 200, centre.y);
  pointer('pointerup', centre.x + 200, centre.y);
  await nextGlobeFrame();
  document.querySelector('[data-mtr-page]').style.transform = 'translateY(-20000px)';
  await sleep(300);
  countingOffscreen = true;
  await sleep(2000);
  countingOffscreen = false;
  const mean = list => list.reduce((a, b) => a + b, 0) / list.length;
  return {globe: mean(globeTimes), floor: mean(floorTimes), frames: globeTimes.length, offscreen: offscreenFrames};
)JS";

class Bench {
 public:
  Bench(quorvi::shell::GtkApp& app, quorvi::shell::MainWindow& window) : app_(app), view_(window.view()) {}

  void start() {
    eval(view_, "window.__benchOld = true; return true", [this](json) {
      webkit_web_view_load_uri(view_, (std::string(kOrigin) + "tools/mtr/").c_str());
      poll(600);
    });
  }

 private:
  void poll(int left) {
    eval(
        view_,
        "return !window.__benchOld && document.readyState === 'complete' && "
        "!!document.querySelector('[data-dot-globe]') ? true : null",
        [this, left](json value) {
          if (!value.is_null()) {
            // The land dots load and the first flight settles before measuring.
            quorvi::bench::after(1500, [this] { measure(); });
            return;
          }
          if (left == 0) {
            failed("the route-trace page did not show its globe");
            return finish();
          }
          quorvi::bench::after(50, [this, left] { poll(left - 1); });
        },
        true);
  }

  void measure() {
    eval(view_, kMeasure, [this](json value) {
      if (!value.is_object() || value.contains("error")) {
        failed("measuring failed: " + value.dump());
        return finish();
      }
      const double globe = value["globe"].get<double>();
      const double floor = value["floor"].get<double>();
      std::printf("# globe frame %.3f ms (%d frames), bare dots %.3f ms\n", globe, value["frames"].get<int>(), floor);
      const int offscreen = value["offscreen"].get<int>();
      std::printf("# globe frames while off screen for 2 s: %d\n", offscreen);
      if (offscreen != 0) failed("the globe drew " + std::to_string(offscreen) + " frames off screen");
      if (failures == 0) print_ratio("globe_frame", globe / floor, "<=", 2);
      finish();
    });
  }

  void finish() {
    std::fflush(stdout);
    app_.request_exit(failures == 0 ? 0 : 1);
  }

  quorvi::shell::GtkApp& app_;
  WebKitWebView* view_;
};

}  // namespace

int main(int argc, char** argv) { return quorvi::bench::run_window_bench<Bench>(argc, argv, "globe_frames", failures); }
