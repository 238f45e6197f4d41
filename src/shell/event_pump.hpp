#pragma once
// Back-end events to the page. `emit` may be called from any thread; events keep their
// emission order, are handed to the main thread, and are delivered to the page in
// batches through call_async_javascript_function, the payloads passed as arguments
// (never spliced into script text).
//
// Until the page says it is ready (its first subscription, or its load event) events
// are held, so an event emitted while a page loads reaches that page; a new document
// starts unready again. At most kMaxHeld events are held; older ones are dropped.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvi::shell {

class EventPump {
 public:
  static constexpr std::size_t kMaxHeld = 10000;
  static constexpr std::size_t kMaxBatchEvents = 512;
  static constexpr std::size_t kMaxBatchBytes = 1 << 20;

  // Called on the main thread for every event, in order, when it reaches the main
  // thread (whether or not a page receives it).
  using Tap = std::function<void(const std::string& name, const std::string& payload)>;

  EventPump() = default;
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Any thread. `payload` is a JSON text.
  void emit(std::string name, std::string payload);

  // Main thread.
  void attach(WebKitWebView* view);  // the view to deliver to (a new reference is kept)
  void detach();                     // the view is going away: nothing more is delivered
  void set_tap(Tap tap) { tap_ = std::move(tap); }
  void page_ready();
  void page_reset();
  // Delivers what has reached the main thread and is held for a ready page now, rather
  // than at the end of the pass (an answer is about to reach the page).
  void flush() { deliver_held(); }

 private:
  using Event = std::pair<std::string, std::string>;
  void accept(Event event);
  void deliver_held();

  // main thread only
  bool flush_posted_ = false;
  std::deque<Event> held_;
  WebKitWebView* view_ = nullptr;
  bool ready_ = false;
  bool overflow_reported_ = false;
  Tap tap_;
};

}  // namespace quorvi::shell
