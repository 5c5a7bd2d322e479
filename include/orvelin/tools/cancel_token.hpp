// CancelToken: asks a running tool call to stop, from any thread.
//
// A read checks the token between the items of its result and ends with
// {"ok": false, "error": "<tool>: cancelled"}; a call that changes the store never looks at
// it, so a change is applied whole or not at all.
//
//   orvelin::CancelToken token;
//   std::thread reader([&] { text = tools.callToolText("get_all_events", {}, {.cancel = &token}); });
//   token.cancel();  // the read stops at its next item
#pragma once

#include <atomic>

namespace orvelin {

class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Asks every call that watches this token to stop; safe from any thread, at any time.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    // True once cancel() was called.
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace orvelin
