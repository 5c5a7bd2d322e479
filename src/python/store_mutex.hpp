// StoreMutex: the mutex of one store, as the Python bindings take it for every call.
//
// One atomic exchange each way when nobody waits, a futex wait when somebody holds it. It
// knows its holder, so that a thread that holds it and asks again can be refused instead of
// waiting for itself; try_lock by the holder simply fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace orvelin::python {

class StoreMutex {
public:
    // Takes the mutex if nobody holds it; false otherwise, also for its own holder.
    bool try_lock() noexcept {
        std::uint32_t state = kFree;
        if (!state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            return false;
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    // Takes the mutex, sleeping while another thread holds it.
    void lock() noexcept {
        std::uint32_t state = kFree;
        if (!state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
            // Marked as waited for, so that the holder's unlock wakes a waiter.
            if (state != kWaitedFor) state = state_.exchange(kWaitedFor, std::memory_order_acquire);
            while (state != kFree) {
                state_.wait(kWaitedFor, std::memory_order_relaxed);
                state = state_.exchange(kWaitedFor, std::memory_order_acquire);
            }
        }
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    // Gives the mutex up and wakes one thread waiting for it.
    void unlock() noexcept {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
    }
    // True when the calling thread holds the mutex.
    bool heldHere() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kWaitedFor = 2;

    std::atomic<std::uint32_t> state_{kFree};
    std::atomic<std::thread::id> owner_{};
};

}  // namespace orvelin::python
