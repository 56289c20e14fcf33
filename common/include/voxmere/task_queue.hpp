// task_queue: tasks handed from any thread to one consumer thread, carried out one at a time in
// the order they were posted.
//
//   TaskQueue queue([hwnd] { return PostMessageW(hwnd, WM_DRAIN, 0, 0) != 0; });
//   queue.post([] { ... });          // any thread; returns at once
//   queue.call([&] { ... });         // any thread but the consumer's; waits for the task
//   ...on the consumer, when woken:  queue.run_pending();
//
// The queue knows nothing of the consumer's event loop: the consumer gives it a wake, which
// post() calls when the consumer has to look at the queue again (a posted message, an idle
// callback, a write to an eventfd that its poll() watches). One wake covers everything posted
// until the consumer has emptied the queue, so a loop with a bounded message queue is never
// flooded. A consumer with no loop of its own leaves the wake out and waits in
// run_until_stopped().
//
// Threads: post, call and stop may be called from any thread; run_pending and
// run_until_stopped only from the one consumer thread. call must not be made from the consumer
// thread (it would wait for itself until it gives up).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace voxmere {

class TaskQueue {
  public:
    using Task = std::function<void()>;
    // Tells the consumer to call run_pending(); false when the wake could not be sent (the tasks
    // stay queued and go with the next wake). Called on the posting thread, outside the queue's
    // lock; it must not throw.
    using Wake = std::function<bool()>;

    explicit TaskQueue(Wake wake = {});
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Queues task behind everything posted before it and wakes the consumer. False, and task
    // is not queued, once stop() has been called. Throws only what allocating throws.
    bool post(Task task);

    enum class CallResult { done, refused, gave_up };
    // Posts task and waits until the consumer has run it; what task throws is thrown here.
    // Gives up (gave_up) when the consumer has not taken the task by give_up_at, or when
    // consumer_gone, asked about ten times a second meanwhile, says so; a task given up on is
    // never run. Once the consumer has taken the task, call waits for it to finish. refused:
    // the queue is stopped, nothing was queued.
    CallResult call(Task task,
                    std::chrono::steady_clock::time_point give_up_at =
                        std::chrono::steady_clock::time_point::max(),
                    const std::function<bool()>& consumer_gone = {});

    // Refuses every later post and call. What is queued stays for run_pending(), so that a loop
    // can carry out what came before the stop; run_until_stopped() returns without it.
    void stop();
    bool stopped() const;

    // Consumer: runs the queued tasks in order, one at a time and outside the lock, until the
    // queue is empty, including tasks posted meanwhile. A task's exception is its own and is
    // dropped (a task whose outcome matters is made with call, or catches its own). Called again
    // from inside one of its tasks (a window message that the task's own system call
    // dispatches), it returns at once and the outer run goes on with the queue, so the order
    // stays.
    void run_pending() noexcept;
    // Consumer without a loop of its own: waits for tasks and runs them in order until stop().
    // The tasks still queued then are not run.
    void run_until_stopped() noexcept;

  private:
    Wake wake_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
    bool stopped_ = false;
    bool wake_pending_ = false;  // a wake has gone out and the consumer has not emptied the queue
    bool running_ = false;       // run_pending is under way
};

}  // namespace voxmere
