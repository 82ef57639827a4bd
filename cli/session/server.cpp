// The session process: connect once, listen, serve every command on its own thread, stop on request, on a
// signal or after the idle time. A served command's thread stays as one of two spares that take the next
// client straight from the socket: a command through the session starts no thread of its own, and one
// served while the other spare waits wakes no other thread either.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/command_line.hpp"
#include "cli/session/protocol.hpp"
#include "cli/session/session.hpp"
#include "cli/session/socket.hpp"
#include "core/live/live_connection.hpp"
#include "cli/session/pulse.hpp"
#include "core/util/text.hpp"
#include "core/util/time.hpp"

namespace kestrix::cli::session {

namespace {

using Clock = std::chrono::steady_clock;

// The hello of a session on `fd`, when one answers within a moment.
std::optional<Json> await_hello(int fd) {
    // The reader lives in this call alone, so bytes read past the hello are lost. The descriptor
    // serves as a probe here and is not used for a request afterwards.
    LineReader reader(fd);
    std::string line;
    // A successful connect proves little, since the kernel completes it from the listen backlog
    // even when the process behind it hangs. The two seconds bound the wait for a real answer.
    if (reader.read_line(line, Clock::now() + std::chrono::seconds(2)) != LineReader::Status::Line) return std::nullopt;
    auto answer = parse_answer(line);
    if (!answer || answer->key != "hello" || !answer->value.is_object()) return std::nullopt;
    return answer->value;
}

// Signals that end the session: the flag and the wake-up pipe of the accept loop.
std::atomic<bool> signalled{false};
// Stays -1 until serve() has its pipe and goes back to -1 in shut_down(), so a signal outside that
// span sets the flag without writing to a closed descriptor.
int signal_wake_fd = -1;

// Does just what a signal handler may do: an atomic store and a write(). The flag is set before
// the byte goes out, so the loop that the byte wakes already sees it.
extern "C" void on_stop_signal(int) {
    signalled.store(true);
    if (signal_wake_fd >= 0) {
        // The handler can interrupt code that is about to look at errno, and write() may change
        // it.
        int saved = errno;
        [[maybe_unused]] ssize_t n = ::write(signal_wake_fd, "s", 1);
        errno = saved;
    }
}

// How long a client that has stopped reading (a suspended pager) holds up a stopping session.
constexpr std::chrono::seconds stop_grace{3};

// What the accept loop knows of its clients' writes: how many are waiting on one that does not read.
struct WriteStalls {
    std::atomic<int> count{0};
    std::function<void()> changed;  // wakes the accept loop
};

// The writing side of one client connection, shared by the command's two output streams and its questions.
// It also keeps what shows whether the command is still there: its connection open, and no silence from
// this side long enough for the command to have given up on it.
//
// While a command runs (between start_keepalive and stop_keepalive) a line every `keepalive` tells the
// client that the session is still there, as the client gives up on a session that stays silent. No thread
// is started for it. At its question the command's own thread sends it: the connection is that thread's
// pulse, and the wait for the answer wakes when the line is due. A command busy elsewhere (a lease waiting
// for a reconnect, a wait for events, a broker request) gets it from the accept loop (late_keepalive),
// which never waits: so the command's own lines, its closing line too, wait for no other thread.
class Connection : public Pulse {
public:
    Connection(Fd fd, const std::atomic<bool>& stopping, WriteStalls& stalls, Clock::duration keepalive)
        : fd_(std::move(fd)), reader_(fd_.get()), stopping_(stopping), stalls_(stalls), keepalive_(keepalive) {}
    int fd() const { return fd_.get(); }
    LineReader& reader() { return reader_; }

    void start_keepalive() { keepalive_on_.store(true); }
    void stop_keepalive() { keepalive_on_.store(false); }

    Clock::time_point due() const override {
        if (!keepalive_on_.load() || broken_.load()) return Clock::time_point::max();
        return Clock::time_point(Clock::duration(last_sent_.load())) + keepalive_;
    }
    void beat() override {
        if (Clock::now() >= due()) send(answer_line("alive", nullptr));
    }

    // From the accept loop: the keepalive line once the command has not sent it a tenth of an interval
    // past its time (at its question the command sends it itself). It never waits: not for the command's
    // thread (a connection it is writing to is passed by) and not for the reader (nothing is sent while
    // earlier bytes are still queued to it, and what does not fit is left for the command's next line to
    // send first). When to look again: Clock::time_point::max() for never.
    Clock::time_point late_keepalive(Clock::time_point now) {
        const Clock::duration grace = keepalive_ / 10;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !pending_.empty()) return now + grace;
        const Clock::time_point at = due();
        if (at == Clock::time_point::max()) return at;
        if (now < at + grace) return at + grace;
        int queued = 0;
        if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued != 0) return now + grace;
        const std::string line = answer_line("alive", nullptr);
        note_silence(now);
        ssize_t n;
        do n = ::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) broken_.store(true);
            return now + grace;  // else no room after all: the next sweep tries again
        }
        pending_.assign(line, static_cast<std::size_t>(n));
        last_sent_.store(now.time_since_epoch().count());
        return now + keepalive_ + grace;
    }

    // The request's silence limit: a command gives up on this side after that long without a line.
    void set_silence_limit(Clock::duration limit) { silence_limit_ = limit; }

    // False once a write failed (the client went away): the rest is dropped. A slow reader gets everything;
    // once the session is stopping, one that takes no bytes for stop_grace is given up.
    bool send(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (broken_.load()) return false;
        // The line counts from before it is written: a stop of this process right after the write must not
        // make the silence that follows look shorter. A write that had to wait for the reader counts from
        // its end (a reader that does not read is not waiting for a line).
        Clock::time_point sent = Clock::now();
        note_silence(sent);
        bool waited = false;
        if (!pending_.empty()) {  // the rest of a keepalive line the accept loop could not send whole
            if (write_bounded(pending_, waited)) pending_.clear();
            else broken_.store(true);
        }
        if (!broken_.load() && !write_bounded(line, waited)) broken_.store(true);
        if (waited) sent = Clock::now();
        last_sent_.store(sent.time_since_epoch().count());
        return !broken_.load();
    }

    // Why the command may no longer be there to be told the outcome, if it may not.
    std::optional<std::string> gone() const {
        note_silence(Clock::now());
        if (silent_too_long_.load())
            return "the session was silent long enough for the command to have given up on it";
        pollfd p{fd_.get(), POLLRDHUP, 0};
        if (broken_.load() || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0))
            return "the command's connection to the session has closed";
        return std::nullopt;
    }

private:
    // A gap since the last line longer than half the command's limit may have made it give up (the steady
    // clock goes on while this process is stopped): from then on it counts as gone.
    void note_silence(Clock::time_point now) const {
        const Clock::time_point last{Clock::duration(last_sent_.load())};
        if (now - last > silence_limit_ / 2) silent_too_long_.store(true);
    }

    bool write_bounded(std::string_view bytes, bool& waited) {
        Clock::time_point give_up = Clock::time_point::max();  // set once stopping
        bool stalled = false;
        auto stall = [&](bool on) {
            if (on == stalled) return;
            stalled = on;
            stalls_.count += on ? 1 : -1;
            if (stalls_.changed) stalls_.changed();
        };
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                stall(false);
                give_up = Clock::time_point::max();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
            stall(true);
            waited = true;
            if (stopping_.load()) {
                if (give_up == Clock::time_point::max()) give_up = Clock::now() + stop_grace;
                else if (Clock::now() >= give_up) break;
            }
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, 200);  // a stop is looked at again within 200 ms
        }
        stall(false);
        return bytes.empty();
    }

    Fd fd_;
    LineReader reader_;
    const std::atomic<bool>& stopping_;
    WriteStalls& stalls_;
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    const Clock::duration keepalive_;
    std::atomic<bool> keepalive_on_{false};
    std::string pending_;  // guarded by mutex_
    Clock::duration silence_limit_{answer_silence_limit};
    std::atomic<Clock::rep> last_sent_{Clock::now().time_since_epoch().count()};
    mutable std::atomic<bool> silent_too_long_{false};
};

// A stream buffer sending what a command writes as {"out"|"err":BASE64} lines of at most chunk_bytes.
class ChunkBuffer : public std::streambuf {
public:
    // The whole array is handed to the stream with no byte held back, so overflow() runs when a
    // character arrives and the buffer is full.
    ChunkBuffer(Connection& connection, std::string_view key) : connection_(connection), key_(key) {
        setp(buffer_, buffer_ + sizeof buffer_);
    }

protected:
    // Sends the full buffer first, then stores the character that did not fit as the first byte of
    // the emptied one. With eof there is no character to store and the call is a plain flush.
    int_type overflow(int_type c) override {
        send_out();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    // Reports success even when the client is gone, so the command's stream does not turn bad and
    // the command runs to its end with its output dropped.
    int sync() override {
        send_out();
        return 0;
    }

private:
public:
    // The line of what is buffered ("" for nothing), which the caller sends; the buffer is empty after.
    std::string take_line() {
        std::string line;
        if (pptr() > pbase())
            line = bytes_line(key_, std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
        setp(buffer_, buffer_ + sizeof buffer_);
        return line;
    }

private:
    void send_out() {
        if (std::string line = take_line(); !line.empty()) connection_.send(line);
    }
    Connection& connection_;
    std::string_view key_;
    char buffer_[chunk_bytes];
};

// Questions go to the client, which asks its terminal and sends the line typed back.
class ClientAsker : public Asker {
public:
    ClientAsker(Connection& connection, std::ostream& out, bool stdin_tty, const std::atomic<bool>& stopping)
        : connection_(connection), out_(out), stdin_tty_(stdin_tty), stopping_(stopping) {}
    bool can_ask() const override { return stdin_tty_; }
    std::optional<std::string> gone() const override { return connection_.gone(); }
    std::optional<std::string> ask(std::string_view question) override {
        out_.flush();
        if (!connection_.send(answer_line("prompt", std::string(question)))) return std::nullopt;
        std::string line;
        if (connection_.reader().read_line(line, std::nullopt, &stopping_) != LineReader::Status::Line)
            return std::nullopt;
        auto answer = parse_answer(line);
        if (!answer || answer->key != "answer" || !answer->value.is_string()) return std::nullopt;
        return answer->value.get<std::string>();
    }

private:
    Connection& connection_;
    std::ostream& out_;
    bool stdin_tty_;
    const std::atomic<bool>& stopping_;
};

class Server {
public:
    // `hosted`: the live connection is another program's (see HostedSession): no signal is taken, the
    // session never idles out, a stop request is refused and the live connection is left running at the end.
    Server(LiveConnection& live, const Target& target, std::string socket, Fd listener, Clock::duration idle,
           const Timings& timings, bool hosted = false)
        : live_(live), target_(target), socket_(std::move(socket)), listener_(std::move(listener)), idle_(idle),
          timings_(timings), hosted_(hosted), fingerprint_(config_fingerprint(target.config)),
          keepalive_(milliseconds_from_env("KESTRIX_SESSION_KEEPALIVE_MS").value_or(keepalive_interval)),
          hello_line_(Json{{"v", protocol_version}, {"hello", hello()}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") {
        stalls_.changed = [this] { wake(); };
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_ = Fd(fds[0]);
            wake_write_ = Fd(fds[1]);
        }
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            stop_read_ = Fd(fds[0]);
            stop_write_ = Fd(fds[1]);
        }
        // The spare and the accept loop may both be woken by one client: the one that comes second finds
        // nobody to accept instead of waiting for the next.
        ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
        struct stat st {};
        if (::stat(socket_.c_str(), &st) == 0) socket_inode_ = st.st_ino;
    }

    int serve() {
        if (!hosted_) {
            signal_wake_fd = wake_write_.get();
            struct sigaction action {};
            action.sa_handler = on_stop_signal;
            sigemptyset(&action.sa_mask);
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
        }

        last_activity_ = Clock::now();
        for (int i = 0; i < max_spares; ++i) start_worker(Fd());  // the spares
        // Clients that all wait for their reader to take output (a suspended pager) keep nobody busy: the
        // idle time runs from when the last of them stalled.
        std::optional<Clock::time_point> all_stalled_since;
        while (!stopping_.load() && (hosted_ || !signalled.load())) {
            reap();
            int timeout = 0;
            bool no_spare = false;
            {
                std::lock_guard lock(mutex_);
                no_spare = spares_ == 0;
                // Keepalive lines the commands' own threads are too busy to send. A spare takes a client (and
                // the command joins running_) without a word to this loop: it looks at least every
                // keepalive, so before any command's first line is due.
                const Clock::time_point now = Clock::now();
                Clock::time_point next = now + keepalive_;
                for (const auto& connection : running_) next = std::min(next, connection->late_keepalive(now));
                timeout = static_cast<int>(std::clamp<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 1, 60'000));
                const bool all_stalled = active_ > 0 && stalls_.count.load() >= active_;
                if (!all_stalled) all_stalled_since.reset();
                else if (!all_stalled_since) all_stalled_since = Clock::now();
                if (!hosted_ && (active_ == 0 || all_stalled)) {
                    const Clock::time_point from = all_stalled ? *all_stalled_since : last_activity_;
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(from + idle_ - Clock::now());
                    if (left.count() <= 0) break;  // idle
                    timeout = static_cast<int>(std::min<std::int64_t>(left.count(), timeout));
                }
            }
            // Clients are taken here only while no spare thread waits for them (all of them are serving).
            pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {no_spare ? listener_.get() : -1, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) {
                char drain[64];
                while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                bool spare_waits = false;
                {
                    std::lock_guard lock(mutex_);
                    spare_waits = spares_ > 0;
                }
                if (!spare_waits) accept_one();  // else a spare that came back meanwhile takes the client
            }
        }
        shut_down();
        return 0;
    }

    // Ends serve() from another thread.
    void request_stop() {
        stopping_.store(true);
        wake();
    }

private:
    struct Worker {
        std::thread thread;
        // Shared between the list entry and the thread, because the Worker is moved into the list
        // after its thread has started and the flag must not move with it.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };

    // A client the accept loop took: served on a new thread, which then stays as the spare if none is left.
    void accept_one() {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;  // none after all (the spare took it), or the accept failed
        // Only this user's own processes are served; anyone else is closed on without a word.
        if (peer_uid(client.get()) != ::geteuid()) return;
        {
            std::lock_guard lock(mutex_);
            ++active_;
        }
        if (!start_worker(std::move(client))) {
            // No thread for this client: its connection closes unanswered (the command connects by itself)
            // and the session goes on serving the others.
            std::lock_guard lock(mutex_);
            --active_;
        }
    }

    // A thread serving `client` (counted in active_ already) or, without one, waiting as the spare.
    bool start_worker(Fd client) {
        Worker worker;
        auto done = worker.done;
        try {
            worker.thread = std::thread([this, done, fd = std::move(client)]() mutable {
                work(std::move(fd));
                done->store(true);
                wake();
            });
        } catch (const std::system_error&) {
            return false;
        }
        workers_.push_back(std::move(worker));
        return true;
    }

    // How many workers wait for the next client: two, so that the one that takes a client leaves another
    // listening and need not wake the accept loop to listen in its place.
    static constexpr int max_spares = 2;

    // A spare's wait for the next client or the stop: its own epoll set, where the listening socket is
    // exclusive (one of the spares is woken for a client, not each of them) and the stop is not. Without
    // one (the set could not be made) the wait is a poll of both.
    class SpareWait {
    public:
        enum class Woken { Client, Stop, Broken };
        SpareWait(int listener, int stop) : listener_(listener), stop_(stop) {
            Fd set(::epoll_create1(EPOLL_CLOEXEC));
            epoll_event on_client{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener}}, on_stop{EPOLLIN, {.fd = stop}};
            if (set && ::epoll_ctl(set.get(), EPOLL_CTL_ADD, listener, &on_client) == 0 &&
                ::epoll_ctl(set.get(), EPOLL_CTL_ADD, stop, &on_stop) == 0)
                set_ = std::move(set);
        }
        Woken wait() const {
            for (;;) {
                if (set_) {
                    epoll_event events[2];
                    const int n = ::epoll_wait(set_.get(), events, 2, -1);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) return Woken::Broken;
                    bool client = false;
                    for (int i = 0; i < n; ++i) {
                        if (events[i].data.fd == stop_) return Woken::Stop;
                        if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) return Woken::Broken;
                        client = client || (events[i].events & EPOLLIN) != 0;
                    }
                    if (client) return Woken::Client;
                    continue;
                }
                pollfd fds[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
                const int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR) continue;
                if (fds[0].revents != 0) return Woken::Stop;
                if (ready < 0 || (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Woken::Broken;
                if ((fds[1].revents & POLLIN) != 0) return Woken::Client;
            }
        }

    private:
        int listener_, stop_;
        Fd set_;
    };

    // One worker: serves its client, then waits for the next as a spare, or ends when enough wait.
    void work(Fd client) {
        std::optional<SpareWait> waiting;
        for (;;) {
            if (client) {
                handle(std::move(client));
                std::lock_guard lock(mutex_);
                --active_;
                last_activity_ = Clock::now();
            }
            bool spare = false;
            {
                std::lock_guard lock(mutex_);
                spare = !stopping_.load() && spares_ < max_spares;
                if (spare) ++spares_;
            }
            wake();  // the idle time may start, and the accept loop looks again whether a spare waits
            if (!spare) return;
            if (!waiting) waiting.emplace(listener_fd_, stop_read_.get());
            client = next_client(*waiting);
            if (!client) return;
        }
    }

    // As the spare: the next client of this user, taken from the socket as soon as it connects (counted in
    // active_), or none once the session stops.
    Fd next_client(const SpareWait& waiting) {
        for (;;) {
            if (waiting.wait() != SpareWait::Woken::Client || stopping_.load()) break;
            Fd client(::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
                break;  // the accept loop takes over (and reports nothing either)
            }
            if (peer_uid(client.get()) != ::geteuid()) continue;  // closed on without a word
            bool last_spare = false;
            {
                std::lock_guard lock(mutex_);
                --spares_;
                ++active_;
                last_spare = spares_ == 0;
            }
            if (last_spare) wake();  // none waits now: the accept loop takes clients until one does
            return client;
        }
        std::lock_guard lock(mutex_);
        --spares_;
        return Fd();
    }

    void reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void wake() {
        // A failed write on a full pipe does no harm: the bytes already in it will wake the loop.
        [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), "w", 1);
    }

    Json hello() const {
        return Json{{"config", target_.config_path},
                    {"broker", target_.broker()},
                    {"fingerprint", fingerprint_},
                    {"pid", ::getpid()}};
    }

    Json status_document() const {
        LiveConnectionHealth h = live_.health();
        Json j = {{"config", target_.config_path},
                  {"broker", h.broker},
                  {"account", h.account ? Json(*h.account) : Json(nullptr)},
                  {"live", h.live},
                  {"connectedSince", h.connected_since_ms},
                  {"reconnectingSince", h.reconnecting_since_ms ? Json(*h.reconnecting_since_ms) : Json(nullptr)},
                  {"lastEventAgeMs", h.last_event_ms ? Json(now_epoch_ms() - *h.last_event_ms) : Json(nullptr)},
                  {"reconnects", h.reconnects},
                  {"lastFailure", h.last_failure ? Json(*h.last_failure) : Json(nullptr)},
                  {"clientsServed", served_.load()},
                  {"socket", socket_},
                  {"pid", ::getpid()}};
        return j;
    }

    void handle(Fd fd) {
        auto shared = std::make_shared<Connection>(std::move(fd), stopping_, stalls_, keepalive_);
        Connection& connection = *shared;
        if (!connection.send(hello_line_)) return;
        std::string line;
        switch (connection.reader().read_line(line, Clock::now() + request_deadline, &stopping_)) {
            case LineReader::Status::Line: break;
            case LineReader::Status::TooLong: connection.send(answer_line("error", "request too long")); return;
            case LineReader::Status::TimedOut:
                connection.send(answer_line("error", "no complete request in time"));
                return;
            default: return;
        }
        auto request = parse_request(line);
        if (!request) {
            connection.send(answer_line("error", request.error()));
            return;
        }
        if (std::holds_alternative<StatusRequest>(*request)) {
            connection.send(answer_line("status", status_document()));
            connection.send(answer_line("exit", 0));
        } else if (hosted_ && std::holds_alternative<StopRequest>(*request)) {
            connection.send(answer_line(
                "error", fmt::format("this session is the trading terminal's (pid {}): it ends when the terminal quits",
                                     ::getpid())));
        } else if (std::holds_alternative<StopRequest>(*request)) {
            // Answered once everything has stopped: the asking command returns when the session is over.
            std::lock_guard lock(mutex_);
            stop_requesters_.push_back(shared);
            stopping_.store(true);
            wake();
        } else {
            run(shared, std::get<RunRequest>(*request));
        }
    }

    void run(const std::shared_ptr<Connection>& shared, const RunRequest& request) {
        Connection& connection = *shared;
        if (request.config != target_.config_path || request.broker != target_.broker()) {
            connection.send(answer_line(
                "error", fmt::format("this session serves {} ({})", target_.config_path, target_.broker())));
            return;
        }
        if (request.fingerprint != fingerprint_) {
            // The file now says something else than when this session connected: it serves no command of
            // the file as it is. A command that sent its request with the connect has read the same from the
            // hello and runs by itself; the session stays for the commands that still have its settings'
            // file until `session stop` or the idle time ends it.
            connection.send(answer_line("error", "this session was started with other settings of its file"));
            return;
        }
        connection.set_silence_limit(request.silence);
        std::vector<const char*> argv{program_name.data()};
        for (const std::string& arg : request.args) argv.push_back(arg.c_str());
        std::ostringstream parse_out, parse_err;
        auto cli = parse_command_line(static_cast<int>(argv.size()), argv.data(), {parse_out, parse_err});
        if (!cli || cli->session) {
            connection.send(answer_line("error", "not a command a session serves"));
            return;
        }
        if (!serves(cli->command)) {
            connection.send(answer_line("error", "order-history and probe-history run without a session"));
            return;
        }
        ChunkBuffer out_buffer(connection, "out"), err_buffer(connection, "err");
        std::ostream out(&out_buffer), err(&err_buffer);
        err.setf(std::ios::unitbuf);
        int status = 1;
        std::string last;
        {
            // From here on the client hears from the session at least every keepalive: a lease can wait for
            // a reconnect, a command for events or for the answer to its question.
            connection.start_keepalive();
            {
                // Not woken for it: the accept loop looks at least every keepalive, which is before this
                // command's first line is due.
                std::lock_guard lock(mutex_);
                running_.push_back(shared);
            }
            PulseScope pulse(&connection);
            ClientAsker asker(connection, out, request.stdin_tty, stopping_);
            if (const auto* events = std::get_if<EventsArgs>(&cli->command)) {
                status = cmd_events(live_, *events, {out, err, &asker});  // follows the session across reconnects
            } else if (Result<BrokerConnection> lease = live_.lease(); !lease) {
                err << lease.error().message() << "\n";
            } else {
                status = dispatch(*lease, cli->command, {out, err, &asker}, timings_);
            }
            // What is left of the output goes in one write with the closing line: the command is woken once
            // for the lot, not once for its output and again for its exit status.
            last = out_buffer.take_line() + err_buffer.take_line();
            connection.stop_keepalive();
        }
        connection.send(last + answer_line("exit", status));
        ++served_;
        std::lock_guard lock(mutex_);
        running_.remove(shared);
    }

    void shut_down() {
        stopping_.store(true);
        [[maybe_unused]] ssize_t n = ::write(stop_write_.get(), "s", 1);  // the spare ends
        // New commands find no socket and connect by themselves; a newer session's socket is left alone.
        struct stat st {};
        if (::stat(socket_.c_str(), &st) == 0 && st.st_ino == socket_inode_) ::unlink(socket_.c_str());
        if (!hosted_) live_.stop();
        for (Worker& worker : workers_) worker.thread.join();
        workers_.clear();
        listener_ = Fd();  // once no spare waits on it
        if (!hosted_) signal_wake_fd = -1;
        std::lock_guard lock(mutex_);
        for (const auto& requester : stop_requesters_) requester->send(answer_line("exit", 0));
        stop_requesters_.clear();
    }

    LiveConnection& live_;
    const Target& target_;
    std::string socket_;
    ino_t socket_inode_ = 0;
    Fd listener_;
    const int listener_fd_ = listener_.get();  // for the spare: the descriptor stays open while it waits
    Fd wake_read_, wake_write_;
    Fd stop_read_, stop_write_;  // readable once the session stops
    Clock::duration idle_;
    const Timings& timings_;
    const bool hosted_;
    const std::string fingerprint_;
    std::atomic<bool> stopping_{false};
    WriteStalls stalls_;
    std::atomic<std::uint64_t> served_{0};
    std::mutex mutex_;
    int active_ = 0;
    int spares_ = 0;  // workers waiting for the next client
    Clock::time_point last_activity_;
    std::list<Worker> workers_;
    std::list<std::shared_ptr<Connection>> running_;  // commands between start_keepalive and their end
    const Clock::duration keepalive_;
    const std::string hello_line_;
    std::vector<std::shared_ptr<Connection>> stop_requesters_;
};

// The idle time: [session] idle_minutes, or KESTRIX_SESSION_IDLE_MS when set (for tests that cannot wait
// minutes).
Clock::duration idle_time(const Config& config) {
    if (auto ms = milliseconds_from_env("KESTRIX_SESSION_IDLE_MS")) return *ms;
    // Ten years stand for "never": longer ones would overflow the clock's arithmetic.
    constexpr std::int64_t longest = 10LL * 366 * 24 * 60;
    // The limit is 5,270,400 minutes. The clock typically counts nanoseconds in 64 bits, which
    // reach about 292 years, so adding it to a time point leaves ample room.
    return std::chrono::minutes(std::min(config.session.idle_minutes, longest));
}

// A session for the same target answering on `socket`.
bool answering(const std::string& socket) {
    auto fd = connect_to(socket);
    return fd && await_hello(fd->get());
}

std::string already_running(const Target& target, const std::string& socket) {
    return fmt::format("A session is already running for {} ({}) on {}\n", escape_control(target.config_path),
                       target.broker(), escape_control(socket));
}

// The detached session lives for hours: it keeps no descriptor of its caller's (a lock it holds, a pipe
// another program waits on) but the standard streams, until it lets go of those too, and `keep`.
void close_inherited(int keep) {
    const unsigned k = static_cast<unsigned>(keep);
    if (k > 3) ::close_range(3, k - 1, 0);
    ::close_range(std::max(3u, k + 1), ~0u, 0);
}

}  // namespace

int start(const Target& target, bool foreground, Output io, const ConnectFn& connect, const Timings& timings) {
    auto socket = session_socket_path(target.config_path, target.broker(), true);
    if (!socket) {
        io.err << fmt::format("Cannot start a session: {}\n", socket.error());
        return 1;
    }
    if (answering(*socket)) {
        io.err << already_running(target, *socket);
        return 1;
    }

    // Detached: the child goes on; this process reports how it went once the child is ready or has failed.
    Fd ready_write;
    if (!foreground) {
        io.out.flush();
        io.err.flush();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            io.err << fmt::format("Cannot start a session: {}\n", std::strerror(errno));
            return 1;
        }
        Fd ready_read(fds[0]);
        ready_write = Fd(fds[1]);
        pid_t child = ::fork();
        if (child < 0) {
            io.err << fmt::format("Cannot start a session: {}\n", std::strerror(errno));
            return 1;
        }
        if (child > 0) {
            ready_write = Fd();
            char word = 0;
            ssize_t n;
            do n = ::read(ready_read.get(), &word, 1);
            while (n < 0 && errno == EINTR);
            if (n != 1 || word != 'R') return 1;  // the child said why on our standard error
            io.out << fmt::format("Session listening on {} (pid {})\n", *socket, child);
            return 0;
        }
        ::setsid();
        close_inherited(ready_write.get());
    }
    auto report_failure = [&] {
        if (ready_write) [[maybe_unused]] ssize_t n = ::write(ready_write.get(), "F", 1);
        return 1;
    };

    io.err << fmt::format("Connecting to {} ({})...\n", escape_control(target.config.broker.base_url),
                          broker_type_name(target.config.broker.broker_type));
    io.err.flush();
    Config config = target.config;
    config.broker.client_id = session_client_id(target.config);
    auto live = LiveConnection::open([connect, config] { return connect(config); });
    if (!live) {
        io.err << fmt::format("Connection failed: {}\n", escape_control_lines(live.error().to_string()));
        return report_failure();
    }
    auto listener = listen_on(*socket);
    if (!listener && listener.error() == "in use") {
        if (answering(*socket)) {
            io.err << already_running(target, *socket);
            return report_failure();
        }
        ::unlink(socket->c_str());  // left by a session that ended without removing it
        listener = listen_on(*socket);
    }
    if (!listener) {
        io.err << fmt::format("Cannot listen on {}: {}\n", *socket, listener.error());
        return report_failure();
    }

    if (foreground) {
        io.out << fmt::format("Session listening on {} (pid {})\n", *socket, ::getpid());
        io.out.flush();
    } else {
        // Let go of the caller's standard streams, then tell it the session is ready.
        io.out.flush();
        io.err.flush();
        Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null.get(), stream);
        if (::chdir("/") != 0) {
        }
        [[maybe_unused]] ssize_t n = ::write(ready_write.get(), "R", 1);
        ready_write = Fd();
    }
    Server server(**live, target, *socket, std::move(*listener), idle_time(target.config), timings);
    return server.serve();
}

}  // namespace kestrix::cli::session

namespace kestrix::cli::session {

struct HostedSession::Impl {
    Impl(LiveConnection& live, Target t, std::string socket, Fd listener, const Timings& timings)
        : target(std::move(t)),
          server(live, target, std::move(socket), std::move(listener), idle_time(target.config), timings, true) {}
    Target target;
    Server server;
    std::thread thread;
};

std::expected<std::unique_ptr<HostedSession>, std::string> HostedSession::start(LiveConnection& live, Target target,
                                                                                const Timings& timings) {
    auto socket = session_socket_path(target.config_path, target.broker(), true);
    if (!socket) return std::unexpected(fmt::format("Cannot serve other commands: {}", socket.error()));
    auto listener = listen_on(*socket);
    if (!listener && listener.error() == "in use") {
        if (answering(*socket)) return std::unexpected(already_running(target, *socket));
        ::unlink(socket->c_str());  // left by a session that ended without removing it
        listener = listen_on(*socket);
    }
    if (!listener) return std::unexpected(fmt::format("Cannot listen on {}: {}\n", *socket, listener.error()));
    std::unique_ptr<HostedSession> hosted(new HostedSession());
    hosted->impl_ = std::make_unique<Impl>(live, std::move(target), *socket, std::move(*listener), timings);
    hosted->socket_ = *socket;
    Impl& impl = *hosted->impl_;
    hosted->impl_->thread = std::thread([&impl] { impl.server.serve(); });
    return hosted;
}

bool HostedSession::running_for(const Target& target) {
    auto socket = session_socket_path(target.config_path, target.broker(), false);
    return socket && answering(*socket);
}

HostedSession::~HostedSession() {
    if (!impl_) return;
    impl_->server.request_stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kestrix::cli::session
