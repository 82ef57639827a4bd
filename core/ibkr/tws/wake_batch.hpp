#pragma once
// WakeBatch: the wake-ups the reader thread owes consumer threads while it hands on the frames of one read,
// given once that read is handed on.
//
// A busy market feed brings many small frames in each read of the socket. A consumer woken for every frame
// wakes, takes that one frame's news and sleeps again, once per message: a task switch each time, which
// cost more than the news itself. Within a batch the wake-ups are gathered (each condition variable once)
// and given before the reader waits for more bytes, so the consumer takes the whole read's news at one
// wake-up. The delay this adds is the decoding of the rest of that read.
//
//   WakeBatch batch;            // on the reader thread: begins a batch (batches do not nest)
//   ... hand on frames ...      // consumers call WakeBatch::wake(owner, cv) instead of cv.notify_one()
//   batch.flush();              // before waiting for more bytes; the destructor flushes too
//
// Outside a batch of its own thread (another thread, or none begun) `wake` notifies at once.

#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

namespace kestrix::ibkr::tws {

class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Notifies (notify_one) every condition variable gathered since the last flush, once each.
    void flush();

    // `cv` notified at the end of this thread's batch, or now when it has none. `owner` keeps `cv` alive until
    // then.
    static void wake(std::shared_ptr<const void> owner, std::condition_variable& cv);

private:
    std::vector<std::pair<std::shared_ptr<const void>, std::condition_variable*>> owed_;
};

}  // namespace kestrix::ibkr::tws
