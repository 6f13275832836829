#include "platform/linux/glib_main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace quibex {

// Shared with the GLib sources so a source that fires after the loop object is gone
// finds valid memory (and does nothing).
struct GlibMainLoop::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;
  std::deque<Task> tasks;
  bool drainScheduled = false;
  bool alive = true;
};

namespace {

using State = GlibMainLoop::State;

struct Timer {
  std::shared_ptr<State> state;
  std::shared_ptr<std::atomic<bool>> cancelled;
  Task task;
};

gboolean drainTasks(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<State>*>(data);
  State& state = **holder;
  std::deque<Task> batch;
  {
    std::lock_guard lock(state.mutex);
    batch.swap(state.tasks);
    state.drainScheduled = false;
    if (!state.alive) return G_SOURCE_REMOVE;
  }
  // Tasks posted while this batch runs schedule a fresh drain behind it.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void deleteStateHolder(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

gboolean fireTimer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  bool alive;
  {
    std::lock_guard lock(timer->state->mutex);
    alive = timer->state->alive;
  }
  if (alive && !timer->cancelled->load()) timer->task();
  return G_SOURCE_REMOVE;
}

void deleteTimer(gpointer data) { delete static_cast<Timer*>(data); }

}  // namespace

GlibMainLoop::GlibMainLoop() : state_(std::make_shared<State>()) {
  state_->context = g_main_context_ref(g_main_context_default());
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

GlibMainLoop::~GlibMainLoop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    state_->tasks.clear();
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void GlibMainLoop::post(Task task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  if (state_->drainScheduled) return;
  state_->drainScheduled = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drainTasks, new std::shared_ptr<State>(state_), deleteStateHolder);
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

TimerHandle GlibMainLoop::postDelayed(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  if (ms < 0) ms = 0;
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(source, fireTimer, new Timer{state_, cancelled, std::move(task)},
                        deleteTimer);
  g_source_attach(source, state_->context);
  g_source_unref(source);
  return TimerHandle(cancelled);
}

SteadyTime GlibMainLoop::now() const { return SteadyClock::now(); }

void GlibMainLoop::run() { g_main_loop_run(state_->loop); }

void GlibMainLoop::quit() {
  // Posted, so that everything queued before the quit request still runs.
  std::weak_ptr<State> weak = state_;
  post([weak] {
    if (auto state = weak.lock()) g_main_loop_quit(state->loop);
  });
}

}  // namespace quibex
