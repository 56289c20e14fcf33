#include "voxmere/task_queue.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace voxmere {
namespace {

// A task that a thread waits for. Whoever moves it out of "queued" first owns it: the consumer
// (to run it) or the waiter (to give up), so a task given up on never runs later.
struct PendingCall {
    enum Phase { queued, running, finished, abandoned };
    std::mutex m;
    std::condition_variable cv;
    Phase phase = queued;
    std::exception_ptr error;
};

constexpr auto CONSUMER_GONE_POLL = std::chrono::milliseconds(100);

}  // namespace

TaskQueue::TaskQueue(Wake wake) : wake_(std::move(wake)) {}

bool TaskQueue::post(Task task) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        tasks_.push_back(std::move(task));
        wake = wake_ && !wake_pending_;
        if (wake) wake_pending_ = true;
    }
    posted_.notify_one();
    if (wake && !wake_()) {
        std::lock_guard lock(mutex_);
        wake_pending_ = false;
    }
    return true;
}

TaskQueue::CallResult TaskQueue::call(Task task, std::chrono::steady_clock::time_point give_up_at,
                                      const std::function<bool()>& consumer_gone) {
    auto c = std::make_shared<PendingCall>();
    const bool queued = post([c, task = std::move(task)] {
        {
            std::lock_guard lock(c->m);
            if (c->phase != PendingCall::queued) return;
            c->phase = PendingCall::running;
        }
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(c->m);
        c->error = error;
        c->phase = PendingCall::finished;
        c->cv.notify_all();
    });
    if (!queued) return CallResult::refused;

    std::unique_lock lock(c->m);
    const auto taken = [&] { return c->phase != PendingCall::queued; };
    for (;;) {
        if (!consumer_gone && give_up_at == std::chrono::steady_clock::time_point::max()) {
            // No deadline to convert (some standard libraries would overflow on it).
            c->cv.wait(lock, taken);
            break;
        }
        auto until = give_up_at;
        if (consumer_gone)
            until = std::min(until, std::chrono::steady_clock::now() + CONSUMER_GONE_POLL);
        if (c->cv.wait_until(lock, until, taken)) break;
        if (std::chrono::steady_clock::now() >= give_up_at || (consumer_gone && consumer_gone())) {
            if (taken()) break;
            c->phase = PendingCall::abandoned;
            return CallResult::gave_up;
        }
    }
    // Once the consumer has taken the task it finishes it without waiting for anyone.
    c->cv.wait(lock, [&] { return c->phase == PendingCall::finished; });
    if (c->error) std::rethrow_exception(c->error);
    return CallResult::done;
}

void TaskQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    posted_.notify_all();
}

bool TaskQueue::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void TaskQueue::run_pending() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                wake_pending_ = false;
                running_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Nobody waits for the outcome.
        }
    }
}

void TaskQueue::run_until_stopped() noexcept {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            posted_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
            if (stopped_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Nobody waits for the outcome.
        }
    }
}

}  // namespace voxmere
