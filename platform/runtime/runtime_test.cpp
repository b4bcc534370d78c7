/*
 * Drives the runtime's locks, slots, waits, channel and task pool with real threads and checks
 * order, hand-over and how each wait ends. The usual path is to hold a lock, start the contenders,
 * poll a counter until they are known to be queued, then release and look at what was recorded.
 * The counters and latches fix the order of events, so the outcome does not rest on how fast a
 * thread is scheduled. Threads are joined, or a slot or an atomic is waited on, before their
 * results are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/boundary.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "platform/runtime/guarded.hpp"
#include "platform/runtime/one_shot.hpp"
#include "platform/runtime/spin.hpp"
#include "platform/runtime/task_pool.hpp"
#include "testing/eventually.hpp"

namespace pellumbrax::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Waits until the lock has `n` queued waiters: arrival order is fixed by the queue itself.
[[nodiscard]] bool queued(const FifoLock& lock, std::size_t n) {
    // The count must match exactly, so a caller adds one waiter, waits for that number, and only
    // then adds the next.
    return eventually([&] { return lock.waiting() == n; });
}

// The longest a thread of these tests waits for the lock: a grant that never comes ends the wait
// with TimedOut, so a lost hand-over fails the test instead of hanging it.
Deadline turn_limit() { return Deadline::after(testing::wait_limit); }

TEST(FifoLock, GrantsInArrivalOrder) {
    FifoLock lock;
    auto held = lock.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> threads;
    const int n = 8;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            auto g = lock.lock({}, turn_limit());
            std::lock_guard l(order_mutex);
            order.push_back(i);
        });
        // Waiter i has to be in the queue before thread i + 1 exists, otherwise the scheduler
        // would decide the arrival order. For i = 2 the count to reach is 3, since the holder
        // itself is not a waiter.
        ASSERT_TRUE(queued(lock, static_cast<std::size_t>(i + 1))) << "waiter " << i << " to queue";
    }
    held.release();
    // Destroying the jthreads joins them, so from here on order is read without order_mutex.
    threads.clear();
    std::vector<int> expected;
    for (int i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(lock.held());
}

TEST(FifoLock, ReleaseHandsOverSoNewcomersCannotOvertake) {
    FifoLock lock;
    auto held = lock.lock();
    // done keeps the waiter holding its guard until the checks are over. Whether it has already
    // woken or not, the lock is then its own, so held() and the refused try_lock() give the same
    // answer at either moment.
    std::latch got(1), done(1);
    std::jthread waiter([&] {
        auto g = lock.lock({}, turn_limit());
        got.count_down();
        done.wait();
    });
    ASSERT_TRUE(queued(lock, 1)) << "the waiter to queue";
    held.release();
    // Between the release and the waiter waking, the lock is already the waiter's.
    EXPECT_TRUE(lock.held());
    EXPECT_THROW(lock.try_lock(), WouldBlock);
    got.wait();
    done.count_down();
}

TEST(FifoLock, TryLockRefusesWithWouldBlock) {
    FifoLock lock;
    auto g = lock.try_lock();
    EXPECT_TRUE(g.owns());
    try {
        // The refusal also meets the thread that already holds the lock: it gets an exception at
        // once, not a wait on itself.
        lock.try_lock();
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "operation would block");
    }
    g.release();
    EXPECT_TRUE(lock.try_lock().owns());
}

TEST(FifoLock, CancelledWaiterLeavesQueueInOrder) {
    FifoLock lock;
    auto held = lock.lock();
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto record = [&](std::string who) {
        std::lock_guard l(order_mutex);
        order.push_back(std::move(who));
    };
    // Each waiter records its turn, or that the lock never came to it.
    auto take = [&](std::string who, std::stop_token stop = {}) {
        try {
            auto g = lock.lock(stop, turn_limit());
            record(who);
        } catch (const Cancelled&) {
            record(who + " cancelled");
        } catch (const TimedOut&) {
            record(who + " never got the lock");
        }
    };
    std::stop_source cancel;
    // A jthread passes its own stop token first only if the callable accepts it there. take wants
    // a string first, so it gets just the arguments given here, and the middle waiter obeys
    // cancel, not its thread's token.
    std::jthread first(take, "first", std::stop_token{});
    ASSERT_TRUE(queued(lock, 1)) << "the first waiter to queue";
    std::jthread middle(take, "middle", cancel.get_token());
    ASSERT_TRUE(queued(lock, 2)) << "the middle waiter to queue";
    std::jthread last(take, "last", std::stop_token{});
    ASSERT_TRUE(queued(lock, 3)) << "the last waiter to queue";
    cancel.request_stop();
    // Joining before the release makes "middle cancelled" the first record and lets the count of 2
    // be checked while nobody has been granted the lock.
    middle.join();
    EXPECT_EQ(lock.waiting(), 2u) << "a cancelled waiter leaves the queue";
    held.release();
    first.join();
    last.join();
    EXPECT_EQ(order, (std::vector<std::string>{"middle cancelled", "first", "last"}))
        << "a cancelled waiter leaves the queue, and the lock passes to the waiters after it in order";
}

TEST(FifoLock, ExpiredDeadlineGivesTheRuntimeText) {
    FifoLock lock;
    auto held = lock.lock();
    try {
        // The deadline has passed on arrival, so the call gives up while the lock is held. The
        // count of 0 below shows that it leaves no ticket behind to be granted later.
        lock.lock({}, Deadline::after(0ms));
        FAIL();
    } catch (const TimedOut& e) {
        EXPECT_STREQ(e.what(), "deadline has elapsed");
    }
    EXPECT_EQ(lock.waiting(), 0u);
    // A free lock is taken even with an expired deadline: nothing had to be waited for.
    held.release();
    EXPECT_TRUE(lock.lock({}, Deadline::after(0ms)).owns());
}

TEST(Guarded, UserErrorPassesAndAbnormalEndPoisons) {
    Guarded<std::vector<int>> runs("map runs");
    runs.with([](std::vector<int>& v) { v.push_back(1); });
    // Guarded catches Error ahead of its catch-all and rethrows it without setting the flag, so
    // the vector keeps its one element and stays usable.
    EXPECT_THROW(runs.with([](std::vector<int>&) -> int { throw Error("Проект не найден"); }), Error);
    EXPECT_FALSE(runs.poisoned());
    EXPECT_EQ(runs.with([](const std::vector<int>& v) { return v.size(); }), 1u);

    // The element is pushed before the throw, which is the half-made change poisoning stands for:
    // the 2 stays in the vector, but no later call gets to see it.
    EXPECT_THROW(runs.with([](std::vector<int>& v) {
        v.push_back(2);
        throw std::out_of_range("half done");
    }),
                 std::out_of_range);
    EXPECT_TRUE(runs.poisoned());
    // Two rounds, because reporting the poison must not clear it: the flag is checked before the
    // callable is entered, and nothing resets it.
    for (int i = 0; i < 2; ++i) {
        try {
            runs.get();
            FAIL();
        } catch (const Bug& e) {
            EXPECT_STREQ(e.what(), "map runs");
        }
    }
}

TEST(Guarded, ReplaceAndGet) {
    Guarded<std::string> slot("startup import mutex", "a");
    EXPECT_EQ(slot.replace("b"), "a");
    EXPECT_EQ(slot.get(), "b");
    EXPECT_EQ(slot.label(), "startup import mutex");
}

TEST(OneShot, ValueFromAnotherThread) {
    OneShot<std::string> slot;
    // The lambda owns a copy of the slot, and both copies point at one shared state, so the value
    // set there reaches the waiter here. It is mutable because set() is not const.
    std::jthread setter([slot]() mutable { slot.set("code"); });
    EXPECT_EQ(slot.wait({}, turn_limit()), "code");
    EXPECT_FALSE(slot.set("again"));
    EXPECT_EQ(slot.wait(), "code");
}

TEST(OneShot, FailureIsRethrown) {
    OneShot<int> slot;
    EXPECT_TRUE(slot.fail(std::make_exception_ptr(Error("Подключение не подтверждено в браузере"))));
    // A failure settles the slot just as a value does, so the late value is dropped and wait()
    // rethrows the stored error.
    EXPECT_FALSE(slot.set(1));
    try {
        slot.wait();
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Подключение не подтверждено в браузере");
    }
}

TEST(OneShot, DeadlineAndStop) {
    OneShot<int> slot;
    EXPECT_THROW(slot.wait({}, Deadline::after(0ms)), TimedOut);
    std::stop_source stop;
    std::jthread canceller([&] { stop.request_stop(); });
    // With an hour to go, only the stop can end this wait in time. It makes no difference whether
    // the request comes before the wait begins or during it.
    EXPECT_THROW(slot.wait(stop.get_token(), Deadline::after(std::chrono::hours(1))), Cancelled);
    // A value that is there counts even at an expired deadline or with a stop requested.
    slot.set(7);
    EXPECT_EQ(slot.wait(stop.get_token(), Deadline::after(0ms)), 7);
}

TEST(Deadline, RemainingAndNever) {
    EXPECT_TRUE(Deadline::after(0ms).expired());
    EXPECT_EQ(Deadline::after(0ms).remaining(), 0ms);
    EXPECT_FALSE(Deadline::never().expired());
    EXPECT_EQ(Deadline::never().remaining(), std::chrono::milliseconds::max());
    // The largest duration has to turn into "never", as adding it to the current time would
    // overflow.
    EXPECT_TRUE(Deadline::after(std::chrono::milliseconds::max()).is_never());
    auto soon = Deadline::after(1000ms);
    EXPECT_LE(soon.remaining(), 1000ms);
    EXPECT_EQ(Deadline::earliest(Deadline::never(), soon).when(), soon.when());
}

TEST(Sleep, StopEndsItEarly) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(sleep_for(std::chrono::hours(1), stop.get_token()), Cancelled);
    std::stop_source later;
    std::jthread canceller([&] { later.request_stop(); });
    EXPECT_THROW(sleep_for(std::chrono::hours(1), later.get_token()), Cancelled);
    EXPECT_NO_THROW(sleep_for(0ms, {}));
}

TEST(Spin, SeesAChangeAndGivesUpAtTheBoundTheStopOrTheDeadline) {
    std::atomic<bool> flag{false};
    auto set = [&] { return flag.load(std::memory_order_acquire); };
    std::jthread setter([&] { flag.store(true, std::memory_order_release); });
    // The setter may start late: a look that gave up is simply looked again.
    ASSERT_TRUE(eventually([&] { return spin_until(set); }));

    std::atomic<bool> never{false};
    auto unset = [&] { return never.load(std::memory_order_acquire); };
    const auto start = Clock::now();
    EXPECT_FALSE(spin_until(unset));
    // The callee reads its own start after this one, so a look that runs to its 300 microsecond
    // bound cannot appear shorter here.
    EXPECT_GE(Clock::now() - start, look_bound);
    EXPECT_LT(Clock::now() - start, 5s) << "the look must end so that the caller sleeps";

    std::stop_source stop;
    stop.request_stop();
    // Stop and deadline are examined only on every 64th look while spinning, so both calls return
    // false after a short burst and not on the first look.
    EXPECT_FALSE(spin_until(unset, stop.get_token()));
    EXPECT_FALSE(spin_until(unset, {}, Deadline::after(0ms)));
    EXPECT_TRUE(spin_until(set, stop.get_token(), Deadline::after(0ms)))
        << "a change already there counts whatever else came";
}

TEST(Spin, ALockIsTakenWhenFreeOrOnceItsHolderLetsItGo) {
    std::mutex m;
    lock_spinning(m);
    m.unlock();
    // Held past the look's bound: the taker sleeps on it and still gets it.
    std::unique_lock held(m);
    std::atomic<bool> taken{false};
    std::jthread taker([&] {
        // The lock must be handed over unowned: try_lock() on a unique_lock that already owns its
        // mutex throws.
        std::unique_lock lock(m, std::defer_lock);
        lock_spinning(lock);
        taken = true;
    });
    // 20 ms is far past the 300 microsecond bound, so the taker has normally stopped looking and
    // is blocked in lock(). If it starts late, the check below still holds, since the mutex is
    // taken either way.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken);
    held.unlock();
    taker.join();
    EXPECT_TRUE(taken);
}

TEST(Wait, TellsHowItEndedWithoutThrowing) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    EXPECT_EQ(wait_end(cv, lock, {}, Deadline::never(), [] { return true; }), WaitEnd::ready);
    EXPECT_EQ(wait_end(cv, lock, {}, Deadline::after(0ms), [] { return false; }), WaitEnd::timed_out);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(wait_end(cv, lock, stop.get_token(), Deadline::never(), [] { return false; }), WaitEnd::stopped);
    // The condition outranks both a requested stop and an expired deadline, so work that is
    // already there is not reported as cancelled or late.
    EXPECT_EQ(wait_end(cv, lock, stop.get_token(), Deadline::after(0ms), [] { return true; }), WaitEnd::ready);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_NO_THROW(throw_unless_ready(WaitEnd::ready));
    EXPECT_THROW(throw_unless_ready(WaitEnd::stopped), Cancelled);
    EXPECT_THROW(throw_unless_ready(WaitEnd::timed_out), TimedOut);
}

TEST(Channel, KeepsOrderAcrossThreadsAndCompactsJson) {
    std::vector<std::string> seen;  // the sink runs under the channel's order lock
    Channel channel(7, [&](std::string m) { seen.push_back(std::move(m)); });
    EXPECT_EQ(channel.id(), 7u);
    const int per_thread = 200;
    std::latch start(1);
    auto sender = [&](int who) {
        start.wait();
        for (int i = 0; i < per_thread; ++i) channel.send(nlohmann::json{{"who", who}, {"i", i}});
    };
    {
        // The closing brace joins all three senders, after which seen is read without a lock.
        std::jthread a(sender, 0), b(sender, 1), c(sender, 2);
        start.count_down();
    }
    ASSERT_EQ(seen.size(), 3u * per_thread);
    int next[3] = {0, 0, 0};
    for (const auto& m : seen) {
        auto j = nlohmann::json::parse(m);
        int who = j["who"];
        // Messages of different senders may interleave freely, but each sender's own numbers must
        // run 0, 1, 2 and on without a gap, which its counter in next checks.
        EXPECT_EQ(j["i"], next[who]++);
    }
    // A send that happens after another on a different thread arrives after it.
    seen.clear();
    channel.send_raw("1");
    // The temporary thread is joined within this statement, so "2" is sent strictly after "1" and
    // before the message below.
    std::jthread([copy = channel] { copy.send_raw("2"); }).join();
    // The stray byte 0xff is not valid UTF-8 and comes out as the replacement character EF BF BD.
    // Keys appear sorted because the json object keeps them in a sorted map, so "bad" precedes
    // "message".
    channel.send(nlohmann::json{{"message", "Готово"}, {"percent", 100}, {"bad", std::string("a\xff")}});
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2",
                                              "{\"bad\":\"a\xEF\xBF\xBD\",\"message\":\"Готово\",\"percent\":100}"}));
}

TEST(Channel, FailingOrMissingSinkIsSilent) {
    Channel nowhere;
    EXPECT_FALSE(nowhere.connected());
    nowhere.send(nlohmann::json(1));
    Channel failing(1, [](std::string) { throw std::runtime_error("page gone"); });
    EXPECT_NO_THROW(failing.send_raw("{}"));
}

TEST(Boundary, Texts) {
    EXPECT_EQ(not_found_message("get-settings"), "Command get-settings not found");
    EXPECT_EQ(json_string("say \"hi\"\n"), R"("say \"hi\"\n")");
    // The literals are split because a hex escape takes in every hex digit after it, and the
    // letter b is one.
    EXPECT_EQ(json_string("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
}

TEST(TaskPool, TaskBlockedOnTheLockDoesNotStarveAnother) {
    TaskPool pool;
    FifoLock lock;
    auto held = lock.lock();
    OneShot<bool> writer_done, reader_done;
    pool.spawn([&](std::stop_token stop) {
        auto g = lock.lock(stop);
        writer_done.set(true);
    });
    ASSERT_TRUE(queued(lock, 1)) << "the writer to queue";
    // The writer waits on its thread, so no thread is idle when this task arrives and the pool
    // starts a second one.
    pool.spawn([&](std::stop_token) { reader_done.set(true); });
    EXPECT_TRUE(reader_done.wait({}, turn_limit())) << "a reader runs while a writer waits for the lock";
    EXPECT_FALSE(writer_done.ready());
    EXPECT_GE(pool.thread_count(), 2u);
    held.release();
    EXPECT_TRUE(writer_done.wait({}, turn_limit()));
}

TEST(TaskPool, IdleThreadsAreReused) {
    TaskPool pool;
    for (int i = 0; i < 20; ++i) {
        submit(pool, [](std::stop_token) {}).wait({}, turn_limit());
        // The slot is settled before the task's thread goes back to waiting. Without this pause
        // the next spawn could find idle_ at 0 and start another thread.
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == 1; })) << "the task's thread to go idle";
    }
    // Each task found the previous one's thread idle.
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(TaskPool, SubmitGivesValueOrException) {
    TaskPool pool;
    EXPECT_EQ(submit(pool, [](std::stop_token) { return 42; }).wait({}, turn_limit()), 42);
    auto failed = submit(pool, [](std::stop_token) -> int { throw Error("Не удалось"); });
    EXPECT_THROW(failed.wait({}, turn_limit()), Error);
    // A callable returning void fills its slot with std::monostate, so its end can be waited for
    // like a value.
    auto unit = submit(pool, [](std::stop_token) {});
    unit.wait({}, turn_limit());
}

TEST(TaskPool, ShutdownStopsWaitingTasksAndJoins) {
    TaskPool pool;
    FifoLock lock;
    auto held = lock.lock();
    std::atomic<bool> cancelled = false;
    pool.spawn([&](std::stop_token stop) {
        try {
            auto g = lock.lock(stop);
        } catch (const Cancelled&) {
            cancelled = true;
        }
    });
    ASSERT_TRUE(queued(lock, 1)) << "the task to queue";
    // The lock is still held here, so the task can end only through its stop token. If it ignored
    // the token, the join would not return.
    pool.shutdown();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_THROW(pool.spawn([](std::stop_token) {}), Bug);
}

TEST(TaskPool, RunsAtMostItsLimitAtOnceAndQueuesTheRest) {
    TaskPool pool(3);
    std::atomic<int> running = 0, most = 0, done = 0;
    std::latch gate(1);
    for (int i = 0; i < 20; ++i)
        pool.spawn([&](std::stop_token) {
            const int now = ++running;
            // Raises most to now unless it is already as high. A failed exchange reloads seen, so
            // the loop ends once another task has recorded an equal or larger number.
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {}
            gate.wait();
            --running;
            ++done;
        });
    EXPECT_TRUE(eventually([&] { return running == 3; })) << "three running tasks";
    EXPECT_EQ(pool.queued_count(), 17u);
    // The cap is limit + 1. A fourth thread can start if spawns outrun the first three: with four
    // tasks queued, none running and no thread idle, three are runnable and only three threads
    // exist.
    EXPECT_LE(pool.thread_count(), 4u);
    gate.count_down();  // before any assertion may end the test: the tasks wait on it
    ASSERT_TRUE(eventually([&] { return done == 20; })) << "all twenty tasks";
    EXPECT_EQ(most, 3);
}

// A burst of writers queued on the lock holds no thread: readers keep running beside them, and the
// writers run one at a time in the order they asked, each from its start again.
TEST(TaskPool, RequeuedTasksWaitForTheLockWithoutAThread) {
    // With one ordinary slot the first runs go one after another, so tickets are taken in spawn
    // order and the expected sequence is 0 to 199.
    TaskPool pool(1);
    FifoLock lock;
    auto held = lock.lock();
    std::atomic<int> starts = 0;
    Guarded<std::vector<int>> order{"order"};
    constexpr int writers = 200;
    for (int i = 0; i < writers; ++i)
        pool.spawn(
            [&, i](std::stop_token) {
                ++starts;
                auto g = lock.lock();
                order.with([&](std::vector<int>& o) { o.push_back(i); });
            },
            TaskPool::AtLock::requeue);
    // The last ticket is queued a moment before its task has left its thread.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == writers && pool.running_count() == 0; }))
        << "every writer queued on the lock, none on a thread";
    EXPECT_LE(pool.thread_count(), 2u);
    OneShot<bool> reader;
    pool.spawn([&](std::stop_token) { reader.set(true); });
    EXPECT_TRUE(reader.wait({}, Deadline::after(5s)));
    held.release();
    ASSERT_TRUE(eventually([&] { return order.with([](auto& o) { return o.size(); }) == writers; })) << "every writer";
    std::vector<int> expected(writers);
    for (int i = 0; i < writers; ++i) expected[i] = i;
    EXPECT_EQ(order.with([](auto& o) { return o; }), expected);
    // The first run counts itself and is thrown out by lock(); the second starts holding the
    // granted lock and finishes. 200 writers make 400 starts.
    EXPECT_EQ(starts, 2 * writers);
    EXPECT_LE(pool.thread_count(), 2u);
    EXPECT_FALSE(lock.held());
}

// A task that runs again but no longer takes the lock, or that swallows the requeue, hands the
// grant on instead of keeping the lock for ever; shutdown waits for a requeued task to finish.
TEST(TaskPool, GrantsNobodyTakesAreHandedOn) {
    TaskPool pool(2);
    FifoLock lock;
    auto held = lock.lock();
    std::atomic<int> runs = 0;
    pool.spawn(
        [&](std::stop_token) {
            // The second run never asks for the lock it was granted, so the pool releases the
            // unclaimed guard when the run ends and the next ticket gets its turn.
            if (runs++ == 0) auto g = lock.lock();  // the second run takes another way
        },
        TaskPool::AtLock::requeue);
    pool.spawn(
        [&](std::stop_token) {
            try {
                // Swallowing Requeued lets the run end normally with its ticket still queued. The
                // pool marks that ticket abandoned and lets go of the lock as soon as it is
                // granted.
                auto g = lock.lock();
            } catch (const Requeued&) {}
        },
        TaskPool::AtLock::requeue);
    std::atomic<bool> last = false;
    pool.spawn(
        [&](std::stop_token) {
            auto g = lock.lock();
            last = true;
        },
        TaskPool::AtLock::requeue);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; })) << "three queued tickets";
    held.release();
    // Workers leave only when nothing is queued, granted or parked, so shutdown returns after all
    // three tickets have been granted and dealt with.
    pool.shutdown();
    EXPECT_TRUE(last);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(lock.held());
}

// A task that holds a lock it only tried for waits for a second lock on its thread rather than
// leaving and running again, which would have let go of the first one and redone its work.
TEST(TaskPool, ATriedLockKeepsTheTaskOnItsThread) {
    TaskPool pool(2);
    FifoLock permit, lock;
    auto held = lock.lock();
    std::atomic<int> runs = 0;
    OneShot<bool> done;
    pool.spawn(
        [&](std::stop_token) {
            ++runs;
            auto p = permit.try_lock();
            auto g = lock.lock();
            // Reports from inside the task that the permit is still held once the second lock has
            // been obtained. Leaving the thread would have unwound p, and runs would have reached
            // 2.
            done.set(permit.held());
        },
        TaskPool::AtLock::requeue);
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; })) << "the task queued on the second lock";
    EXPECT_TRUE(permit.held());
    held.release();
    EXPECT_TRUE(done.wait({}, Deadline::after(5s)));
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace pellumbrax::runtime
