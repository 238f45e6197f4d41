#pragma once
// Hand-off to the GTK main thread. Every window, web view and GTK call happens there;
// code on other threads posts continuations and never waits for them.
#include <functional>

namespace quorvi::shell {

// Runs `fn` on the main thread's loop, after what is already queued. Safe from any
// thread, the main thread included (it never runs `fn` re-entrantly).
void post_to_main(std::move_only_function<void()> fn);

// Runs `fn` on the main thread after everything posted before it through this call, in
// one pass of the loop with whatever else is waiting: what reaches the page from several
// sources (a call's answer, the events emitted while it ran) keeps the order it was
// posted in. Safe from any thread, the main thread included (never re-entrant).
void post_in_order(std::move_only_function<void()> fn);

// True on the main thread when nothing posted through post_in_order is waiting to run
// (none queued, and not inside a pass with jobs still to come): what the main thread
// does at once then keeps its place in that order.
bool order_is_clear();

// True on the thread that runs the GTK main loop.
bool on_main_thread();

}  // namespace quorvi::shell
