#include "voxmere/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using voxmere::TaskQueue;
using namespace std::chrono_literals;

namespace {

// A consumer's event loop in miniature: the wake sets a flag that the loop waits for, then the
// loop drains the queue, as a window's message loop or a poll() loop does.
class WokenLoop {
  public:
    TaskQueue::Wake wake() {
        return [this] {
            {
                std::lock_guard lock(m_);
                woken_ = true;
            }
            cv_.notify_one();
            return true;
        };
    }
    // Waits for a wake (at most a generous while: a lost wake fails rather than hangs).
    bool wait() {
        std::unique_lock lock(m_);
        const bool got = cv_.wait_for(lock, 30s, [&] { return woken_; });
        woken_ = false;
        return got;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
};

}  // namespace

// Catches a queue that reorders, loses a task under contention, or loses a wake between a
// drain that found the queue empty and a post that came just then (the consumer would sleep on
// a task forever). Both kinds of consumer: woken by the queue's wake, and waiting in the queue.
TEST(TaskQueue, TasksFromManyThreadsAllRunEachThreadsInItsOrder) {
    constexpr int PRODUCERS = 6;
    constexpr int TASKS = 2000;
    for (const bool woken : {true, false}) {
        SCOPED_TRACE(woken ? "woken consumer" : "waiting consumer");
        WokenLoop loop;
        TaskQueue queue(woken ? loop.wake() : TaskQueue::Wake{});
        // Touched by the consumer thread only.
        std::vector<int> next(PRODUCERS, 0);
        int ran = 0, out_of_order = 0;
        std::atomic<bool> lost_wake{false};

        std::thread consumer([&] {
            if (!woken) return queue.run_until_stopped();
            while (ran < PRODUCERS * TASKS) {
                if (!loop.wait()) {
                    lost_wake = true;
                    return;
                }
                queue.run_pending();
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < PRODUCERS; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < TASKS; ++i)
                    ASSERT_TRUE(queue.post([&, p, i] {
                        if (next[p] != i) ++out_of_order;
                        next[p] = i + 1;
                        ++ran;
                    }));
            });
        for (auto& t : producers) t.join();
        if (!woken) queue.post([&] { queue.stop(); });
        consumer.join();

        EXPECT_FALSE(lost_wake);
        EXPECT_EQ(ran, PRODUCERS * TASKS);
        EXPECT_EQ(out_of_order, 0);
    }
}

// Catches a wake sent for every task (a bounded message queue would fill up), no new wake after
// a drain, a task lost when its wake failed, a task's exception ending the drain, and a nested
// drain that runs tasks out of turn.
TEST(TaskQueue, OneWakeCoversWhatIsQueuedUntilTheDrainAndTheOrderHolds) {
    int wakes = 0;
    bool wake_works = true;
    TaskQueue queue([&] {
        ++wakes;
        return wake_works;
    });
    std::string log;

    queue.post([&] {
        log += 'a';
        queue.run_pending();  // re-entered from a task: returns at once
        queue.post([&] { log += 'd'; });
    });
    queue.post([&] { throw std::runtime_error("dropped"); });
    queue.post([&] { log += 'b'; });
    queue.post([&] { log += 'c'; });
    EXPECT_EQ(wakes, 1);
    queue.run_pending();
    EXPECT_EQ(log, "abcd");
    EXPECT_EQ(wakes, 1) << "a task posted during the drain needs no wake of its own";

    queue.post([&] { log += 'e'; });
    EXPECT_EQ(wakes, 2) << "the drain emptied the queue, so the next post wakes again";

    queue.run_pending();
    wake_works = false;
    queue.post([&] { log += 'f'; });
    wake_works = true;
    queue.post([&] { log += 'g'; });
    EXPECT_EQ(wakes, 4) << "a failed wake is sent again with the next post";
    queue.run_pending();
    EXPECT_EQ(log, "abcdefg");
}

// Catches a task accepted after stop (it would run on a loop that is going away, or never and
// silently), queued work dropped at stop where the loop still owes it, and a consumer thread
// that runs on after stop.
TEST(TaskQueue, StopRefusesLaterTasksAndLeavesTheQueuedOnesToTheLoop) {
    std::string log;
    {
        TaskQueue queue;
        ASSERT_TRUE(queue.post([&] { log += 'a'; }));
        queue.stop();
        EXPECT_TRUE(queue.stopped());
        EXPECT_FALSE(queue.post([&] { log += 'x'; }));
        EXPECT_EQ(queue.call([&] { log += 'y'; }), TaskQueue::CallResult::refused);
        queue.run_pending();
        EXPECT_EQ(log, "a");
    }
    {
        log.clear();
        TaskQueue queue;
        queue.post([&] {
            log += 'a';
            queue.stop();
        });
        queue.post([&] { log += 'b'; });
        std::thread consumer([&] { queue.run_until_stopped(); });
        consumer.join();
        EXPECT_EQ(log, "a") << "a waiting consumer ends at stop without the rest";
    }
}

// Catches a call that returns before its task has run, loses the task's exception, gives up on
// a task the consumer has already begun (its caller would go on while it runs), or leaves a
// task given up on to run later with its caller's state gone.
TEST(TaskQueue, CallWaitsForItsTaskOrGivesUpBeforeItStarts) {
    {
        TaskQueue queue;
        std::thread consumer([&] { queue.run_until_stopped(); });
        int value = 0;
        EXPECT_EQ(queue.call([&] { value = 42; }), TaskQueue::CallResult::done);
        EXPECT_EQ(value, 42);
        EXPECT_THROW(queue.call([] { throw std::runtime_error("refused"); }), std::runtime_error);

        // The consumer says it is gone only once the task has begun: the call must still wait
        // for the task's end and report it done.
        std::atomic<bool> gone{false}, finished{false};
        EXPECT_EQ(queue.call(
                      [&] {
                          gone = true;
                          std::this_thread::sleep_for(250ms);
                          finished = true;
                      },
                      std::chrono::steady_clock::time_point::max(), [&] { return gone.load(); }),
                  TaskQueue::CallResult::done);
        EXPECT_TRUE(finished);
        queue.stop();
        consumer.join();
    }

    // The consumer does not drain while the caller waits.
    const struct {
        const char* name;
        std::chrono::steady_clock::time_point give_up_at;
        std::function<bool()> consumer_gone;
    } cases[] = {
        {"deadline", std::chrono::steady_clock::now() + 50ms, {}},
        {"consumer gone", std::chrono::steady_clock::time_point::max(), [] { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskQueue queue;
        bool ran = false;
        EXPECT_EQ(queue.call([&] { ran = true; }, c.give_up_at, c.consumer_gone),
                  TaskQueue::CallResult::gave_up);
        queue.run_pending();
        EXPECT_FALSE(ran);
    }
}
