// The mutex that the Python bindings take for every call on a store: it excludes, it wakes
// whoever waits, it knows its holder, and it locks in pairs without deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "python/store_mutex.hpp"

namespace orvelin::python {
namespace {

TEST(StoreMutex, KnowsItsHolderAndRefusesItToTryAgain) {
    StoreMutex mutex;
    EXPECT_FALSE(mutex.heldHere());
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.heldHere());
    EXPECT_FALSE(mutex.try_lock());  // the holder itself: refused, not undefined
    bool seen_elsewhere = true;
    bool taken_elsewhere = true;
    std::thread other([&] {
        seen_elsewhere = mutex.heldHere();
        taken_elsewhere = mutex.try_lock();
    });
    other.join();
    EXPECT_FALSE(seen_elsewhere);
    EXPECT_FALSE(taken_elsewhere);
    mutex.unlock();
    EXPECT_FALSE(mutex.heldHere());
}

// Unsynchronised increments under the mutex lose nothing, whether threads sleep in lock()
// or spin on try_lock().
TEST(StoreMutex, ExcludesEveryOtherThread) {
    StoreMutex mutex;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    mutex.lock();
                } else {
                    while (!mutex.try_lock()) std::this_thread::yield();
                }
                ++counter;
                mutex.unlock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// A thread asleep in lock() is woken by every unlock; a lost wake-up would hang here.
TEST(StoreMutex, WakesAWaiterAtEveryHandOver) {
    StoreMutex mutex;
    for (int round = 0; round < 2000; ++round) {
        mutex.lock();
        std::atomic<bool> started{false};
        bool done = false;
        std::thread waiter([&] {
            started = true;
            mutex.lock();
            done = true;
            mutex.unlock();
        });
        while (!started) std::this_thread::yield();
        mutex.unlock();
        waiter.join();
        EXPECT_TRUE(done);
    }
}

// Two stores locked together from both sides, as an adapter over one store with an engine
// over another does.
TEST(StoreMutex, LocksInPairsFromBothSidesWithoutDeadlock) {
    StoreMutex a;
    StoreMutex b;
    long counter = 0;
    auto work = [&](StoreMutex& first, StoreMutex& second) {
        for (int i = 0; i < 20000; ++i) {
            std::scoped_lock both(first, second);
            ++counter;
        }
    };
    std::thread one(work, std::ref(a), std::ref(b));
    std::thread two(work, std::ref(b), std::ref(a));
    one.join();
    two.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace orvelin::python
