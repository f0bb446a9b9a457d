// The MQTT bridge: libmosquitto's network loop on a thread of its own (connect, TLS, keepalive,
// reconnect with growing pauses), everything else on the Qt thread, which alone touches the
// lamps. The network thread hands connects, commands and acknowledgements over by queued
// calls; commands wait in a map of the newest per lamp, so a busy lamp costs no memory.
#include "mqtt_bridge.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "lamp_json.h"
#include "lamp_watch.h"
#include "mqtt_config.h"
#include "mqtt_ha.h"
#include "mqtt_lamp_port.h"
#include "program_socket.h"

namespace mqtt {

namespace {

constexpr int kKeepaliveSeconds = 30;
// Upper limit of the doubling wait in Run(): the pauses go 1, 2, 4, 8, 16, 32 and then stay at 60
// seconds.
constexpr int kMaxPauseSeconds = 60;
// Limits the distinct serials held in waiting_. At the limit a lamp that already waits still gets
// its newer command; only a further serial is dropped.
constexpr size_t kMaxWaitingLamps = 1024;

// The values are the syslog priorities that the journal reads from the "<3>" style prefix, so they
// must not be renumbered.
enum class Level { Error = 3, Warning = 4, Info = 6 };

// One line on standard error; under systemd with the journal's priority prefix. Nothing
// from outside reaches the terminal as a control sequence.
void Log(Level level, std::string line) {
    // A newline becomes '?' too, so one call gives one line. The cast matters where char is
    // signed: without it the bytes of UTF-8 text would be negative and count as below 0x20.
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = '?';
    const char *journal = std::getenv("JOURNAL_STREAM");
    if (journal != nullptr && journal[0] != '\0')
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), line.c_str());
    else
        std::fprintf(stderr, "glimberry-ctl mqtt: %s\n", line.c_str());
    std::fflush(stderr);
}

// For MOSQ_ERR_ERRNO the cause is in errno alone, so this must be called before anything else can
// overwrite it.
std::string Why(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// For messages only: host "broker" with port 8883 and TLS gives "broker:8883 (TLS)".
std::string Where(const Config &c) {
    return c.host + ":" + std::to_string(c.port) + (c.tls ? " (TLS)" : "");
}

// The newest command for one lamp, as OnMessage stores it. The size is kept apart from the payload
// so that the refusal can still tell how large a dropped one was.
struct Waiting {
    std::string payload;
    size_t size = 0; // larger than kMaxCommandBytes: the payload is not kept
};

// The broker side: one mosquitto client and the thread that runs its loop.
class Link {
public:
    // Called through Post(), so on the thread of the context object and not on the network thread.
    // They may be left empty for ConnectOnce(), where the callbacks return before they use them.
    struct Hooks {
        std::function<void()> connected, disconnected, commands;
        std::function<void(int)> published;
    };

    // Config and topics are held by reference and read from the network thread, so both must
    // outlive the link.
    Link(const Config &config, const Topics &topics, QObject *context, Hooks hooks)
        : config_(config), topics_(topics), context_(context), hooks_(std::move(hooks)) {}
    // The thread has to be joined before the client is destroyed, since its loop uses the client
    // until the end.
    ~Link() {
        Stop();
        if (m_ != nullptr) mosquitto_destroy(m_);
    }
    // The client and the thread both hold the address of this object, so it must stay where it was
    // made.
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // The client with its login, TLS and last will; false with the reason.
    bool Open(const std::string &clientId, bool will, std::string &error) {
        // The true asks for a clean session: the broker keeps neither subscriptions nor missed
        // commands between connections, which is why OnConnect subscribes each time. The last
        // argument comes back as the object pointer of the callbacks.
        m_ = mosquitto_new(clientId.c_str(), true, this);
        if (m_ == nullptr) {
            error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
            return false;
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (!config_.username.empty())
            rc = mosquitto_username_pw_set(m_, config_.username.c_str(),
                                           config_.password.empty() ? nullptr
                                                                    : config_.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
            rc = mosquitto_tls_set(m_, config_.ca.c_str(), nullptr,
                                   config_.cert.empty() ? nullptr : config_.cert.c_str(),
                                   config_.key.empty() ? nullptr : config_.key.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = "cannot use the TLS files (ca " + config_.ca +
                        (config_.cert.empty() ? "" : ", cert " + config_.cert) + "): " + Why(rc);
                return false;
            }
        }
        // The will travels in the connect packet, so it has to be set before connecting. The 7 is
        // the length of "offline"; it is sent with QoS 1 and retained, and the broker publishes it
        // when the connection ends without a proper disconnect.
        if (rc == MOSQ_ERR_SUCCESS && will)
            rc = mosquitto_will_set(m_, topics_.availability.c_str(), 7, "offline", 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot set up the MQTT client: " + Why(rc);
            return false;
        }
        // A state message goes out as soon as it is made, not after the broker's next ACK.
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        // The library calls these from inside mosquitto_loop, so on the network thread after
        // Start(), but on the caller's thread in ConnectOnce().
        mosquitto_connect_callback_set(m_, &Link::OnConnect);
        mosquitto_disconnect_callback_set(m_, &Link::OnDisconnect);
        mosquitto_publish_callback_set(m_, &Link::OnPublish);
        mosquitto_message_callback_set(m_, &Link::OnMessage);
        return true;
    }

    void Start() {
        // Tells the library that Publish() is called from another thread than the one that runs
        // the loop. It has to be set before that thread exists.
        mosquitto_threaded_set(m_, true);
        thread_ = std::thread([this] { Run(); });
    }

    // Ends the loop: the availability offline first when connected.
    void Stop() {
        // Nothing to join when Start() was never called or Stop() has already run, so the
        // destructor may follow an explicit Stop().
        if (!thread_.joinable()) return;
        {
            // The flag changes under the mutex so that Run() cannot test it, find it false and
            // then go to sleep after the notification has passed.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The message id, or -1 when it could not be queued (not connected).
    int Publish(const std::string &topic, const std::string &payload, bool retain) {
        // QoS 1, so the broker acknowledges the message and the id returned here comes back
        // through OnPublish.
        int mid = -1;
        const int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, retain);
        return rc == MOSQ_ERR_SUCCESS ? mid : -1;
    }

    std::map<std::string, Waiting> TakeCommands() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaving the map empty matters beyond the hand-over: OnMessage posts the commands hook
        // only when it finds the map empty.
        return std::exchange(waiting_, {});
    }

    // --check: one connection, its answer awaited here; "" when the broker took it.
    std::string ConnectOnce() {
        // Makes the callbacks record the broker's answer and do nothing else: no subscription, no
        // hooks. No thread runs here, so a plain bool is enough.
        checking_ = true;
        int rc = mosquitto_connect(m_, config_.host.c_str(), config_.port, kKeepaliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) return "cannot connect to " + Where(config_) + ": " + Why(rc);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The answer stays at -1 until OnConnect stores the broker's code, where 0 means accepted.
        // Each turn of the loop waits at most about 100 ms, so the 5 second limit is kept closely.
        while (connack_ < 0 && std::chrono::steady_clock::now() < end) {
            rc = mosquitto_loop(m_, 100, 1);
            // A broker may close the connection right after refusing it. When the code has already
            // arrived, the refusal is reported below instead of the lost connection.
            if (rc != MOSQ_ERR_SUCCESS && connack_ < 0)
                return "the connection to " + Where(config_) + " ended: " + Why(rc);
        }
        if (connack_ < 0) return "no answer from " + Where(config_) + " within 5 s";
        if (connack_ != 0)
            return "the broker at " + Where(config_) +
                   " refused the connection: " + mosquitto_connack_string(connack_);
        mosquitto_disconnect(m_);
        return "";
    }

private:
    // A queued call waits in the event loop of the context's thread, so the caller never runs it
    // itself. Calls still waiting when the context is destroyed are dropped by Qt.
    void Post(std::function<void()> f) {
        QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
    }

    // Connects, runs the loop until it fails, waits and tries again until stop_ is set. The mutex
    // is held only around the test of stop_ and the wait; the callbacks run inside mosquitto_loop
    // and lock it themselves, so holding it there would deadlock.
    void Run() {
        int pause = 1;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            lock.unlock();
            // Set again by OnConnect when the broker accepts. It tells a connection that worked
            // from one that was opened and then refused.
            reset_ = false;
            int rc = mosquitto_connect(m_, config_.host.c_str(), config_.port, kKeepaliveSeconds);
            std::string what;
            if (rc == MOSQ_ERR_SUCCESS) {
                // The loop returns after at most about 100 ms without traffic, which bounds how
                // long Stop() waits for this thread to notice the flag.
                while (!stop_ && (rc = mosquitto_loop(m_, 100, 1)) == MOSQ_ERR_SUCCESS) {
                }
                // Only an accepted connection brings the pause back to 1 second. A broker that
                // keeps refusing, for a wrong password say, is asked less and less often.
                if (reset_) pause = 1;
                what = "disconnected from " + Where(config_) + " (" + Why(rc) + ")";
            } else {
                what = "cannot connect to " + Where(config_) + " (" + Why(rc) + ")";
            }
            lock.lock();
            if (stop_) break;
            Log(Level::Warning, what + "; reconnecting in " + std::to_string(pause) + " s");
            // Gives up the mutex while it waits, and ends early when Stop() sets the flag and
            // notifies.
            wake_.wait_for(lock, std::chrono::seconds(pause), [this] { return stop_.load(); });
            pause = std::min(pause * 2, kMaxPauseSeconds);
        }
        lock.unlock();
        // A proper disconnect makes the broker discard the last will, so "offline" has to be
        // published by hand first. After a lost connection OnDisconnect has cleared connected_,
        // and this is skipped.
        if (connected_) {
            // Matches no message id. The real id follows once the publish has succeeded, and
            // OnPublish turns it into -3 when the acknowledgement arrives.
            offlineMid_ = -2;
            int mid = -1;
            if (mosquitto_publish(m_, &mid, topics_.availability.c_str(), 7, "offline", 1, true) ==
                MOSQ_ERR_SUCCESS) {
                offlineMid_ = mid;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                // This thread must keep running the loop itself, because the acknowledgement is
                // read in it. It waits 2 seconds at most, so a silent broker cannot hold up the
                // exit for long.
                while (offlineMid_ != -3 && std::chrono::steady_clock::now() < end &&
                       mosquitto_loop(m_, 50, 1) == MOSQ_ERR_SUCCESS) {
                }
            }
            mosquitto_disconnect(m_);
            // One more turn of the loop, so that the disconnect can still go out.
            mosquitto_loop(m_, 50, 1);
        }
    }

    static Link &Of(void *object) { return *static_cast<Link *>(object); }

    static void OnConnect(mosquitto *m, void *object, int rc) {
        Link &l = Of(object);
        // Stored before the early return below, since ConnectOnce() waits for just this value.
        l.connack_ = rc;
        if (l.checking_) return;
        if (rc != 0) {
            Log(Level::Error, "the broker at " + Where(l.config_) +
                                  " refused the connection: " + mosquitto_connack_string(rc));
            return;
        }
        l.connected_ = true;
        l.reset_ = true;
        // Repeated on every connection because the clean session forgot the last one. It comes
        // before the hook is posted, so commands are asked for before the lamps are published.
        mosquitto_subscribe(m, nullptr, l.topics_.commandFilter.c_str(), 1);
        l.Post(l.hooks_.connected);
    }

    static void OnDisconnect(mosquitto *, void *object, int) {
        Link &l = Of(object);
        // The exchange lets the hook run once for each accepted connection. An attempt that was
        // refused never set the flag and so reports no loss.
        if (l.checking_ || !l.connected_.exchange(false)) return;
        {
            std::lock_guard<std::mutex> lock(l.mutex_);
            l.waiting_.clear(); // never carried out late, after a reconnect
        }
        l.Post(l.hooks_.disconnected);
    }

    // Called for every acknowledged message, those for configuration and availability included;
    // Bridge::OnPublished picks out the ids it follows.
    static void OnPublish(mosquitto *, void *object, int mid) {
        Link &l = Of(object);
        if (mid == l.offlineMid_) l.offlineMid_ = -3;
        if (l.checking_ || !l.hooks_.published) return;
        auto published = l.hooks_.published;
        l.Post([published, mid] { published(mid); });
    }

    static void OnMessage(mosquitto *, void *object, const mosquitto_message *message) {
        Link &l = Of(object);
        if (l.checking_ || message == nullptr || message->topic == nullptr) return;
        const std::string topic = message->topic;
        const std::string serial = l.topics_.SerialOfCommand(topic);
        if (serial.empty()) return;
        // The broker sets this flag on messages it had stored before the subscription. Carrying
        // one out would repeat an old command at each reconnect.
        if (message->retain) {
            Log(Level::Warning, "a retained command on " + topic +
                                    " is older than this connection; not carried out");
            return;
        }
        const size_t size = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
        Waiting w;
        w.size = size;
        // An empty message may come with a null payload; it is still stored, with size 0 and an
        // empty string. One that is too large keeps only its size.
        if (size <= kMaxCommandBytes && message->payload != nullptr)
            w.payload.assign(static_cast<const char *>(message->payload), size);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(l.mutex_);
            if (l.waiting_.size() >= kMaxWaitingLamps && l.waiting_.count(serial) == 0) return;
            // Only the message that finds the map empty posts the hook. Three commands for two
            // lamps that arrive before the Qt thread gets to them cause one call, which takes two
            // entries.
            first = l.waiting_.empty();
            l.waiting_[serial] = std::move(w);
        }
        if (first) l.Post(l.hooks_.commands);
    }

    const Config &config_;
    const Topics &topics_;
    QObject *context_;
    Hooks hooks_;
    mosquitto *m_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false}; // set under mutex_ for wake_, read unlocked by the loop
    std::map<std::string, Waiting> waiting_;
    std::atomic<bool> connected_{false}, reset_{false};
    // offlineMid_ is -1 at first, -2 before the final "offline" has an id, then that id, and -3
    // once it is acknowledged. connack_ is -1 until the broker has answered.
    std::atomic<int> offlineMid_{-1}, connack_{-1};
    bool checking_ = false;
};

// What is known of one lamp. The entry stays when the lamp is pulled out, so its name and last lit
// colour are still there when it returns and at each reconnect.
struct Lamp {
    std::string name;
    bool present = false;
    std::optional<uint32_t> rgb;
    // The last colour other than black read while no effect ran; a black reading leaves it as it
    // is.
    std::optional<uint32_t> lastLit;
    Effect effect = Effect::None;
    std::string running; // the effect the lamp told ("set" a fade too); "" none
    std::string configSent, stateSent;
    int inFlight = -1;                 // the state message on its way
    std::optional<std::string> newest; // the state waiting for it
};

// The Qt thread's side: the lamps as last read, what was published of them.
class Bridge {
public:
    Bridge(const Config &config, LampPort &port, int pollMs)
        : config_(config), topics_(TopicsOf(config)), port_(port),
          link_(config_, topics_, &context_,
                {[this] { OnConnected(); }, [this] { OnDisconnected(); }, [this] { OnCommands(); },
                 [this](int mid) { OnPublished(mid); }}) {
        poll_.setInterval(pollMs);
        QObject::connect(&poll_, &QTimer::timeout, &context_, [this] { Poll(); });
    }

    bool Start(std::string &error) {
        if (!link_.Open("glimberry-" + config_.node, true, error)) return false;
        Log(Level::Info, "bridging the lamps of node " + config_.node + " to " + Where(config_));
        // Started before Poll(), because Poll() may open a watch and stop the timer again; in the
        // other order both would run. The first read comes before the link starts, so the lamps
        // are known when OnConnected publishes them.
        poll_.start();
        Poll();
        link_.Start();
        return true;
    }
    void Stop() {
        poll_.stop();
        EndWatch();
        link_.Stop();
        Log(Level::Info, "stopped; availability offline");
    }

private:
    void Send(const std::string &topic, const std::string &payload) {
        // Dropped without a record while disconnected; OnConnected sends everything afresh.
        if (connected_) link_.Publish(topic, payload, true);
    }

    void SendConfig(const std::string &serial, Lamp &lamp) {
        lamp.configSent = DiscoveryConfig(topics_, serial, lamp.name);
        Send(topics_.Config(serial), lamp.configSent);
    }

    // The lamp's state, when it changed or `again`; one message per lamp on its way, of
    // the rest only the newest kept.
    void PublishState(const std::string &serial, Lamp &lamp, bool again) {
        // A lamp whose colour is not known yet is told as 0, that is black.
        const std::string state = StateJson(lamp.rgb.value_or(0), lamp.lastLit, lamp.effect);
        if (!again && state == lamp.stateSent) return;
        // Remembered even when disconnected. Nothing is lost by that, since OnConnected publishes
        // with `again` set.
        lamp.stateSent = state;
        if (!connected_) return;
        // If the states A, B and C follow each other while A is on its way, B is replaced by C,
        // and C goes out when A is acknowledged.
        if (lamp.inFlight >= 0) {
            lamp.newest = state;
            return;
        }
        SendState(serial, lamp, state);
    }

    // The state on its way, followed until the broker acknowledges it.
    void SendState(const std::string &serial, Lamp &lamp, const std::string &state) {
        const int mid = link_.Publish(topics_.State(serial), state, true);
        // When the message could not be queued nothing is marked as on its way, so the next change
        // is sent directly instead of waiting for an acknowledgement that cannot come.
        if (mid >= 0) {
            lamp.inFlight = mid;
            inFlight_[mid] = serial;
        }
    }

    void OnPublished(int mid) {
        // Ids not found here belong to configuration or availability messages, or were cleared
        // when the connection changed.
        const auto it = inFlight_.find(mid);
        if (it == inFlight_.end()) return;
        const std::string serial = it->second;
        inFlight_.erase(it);
        Lamp &lamp = lamps_[serial];
        lamp.inFlight = -1;
        if (!lamp.newest) return;
        // Emptied in the same step as it is sent, so a state that arrives later is a new one to
        // wait for this message.
        SendState(serial, lamp, *std::exchange(lamp.newest, std::nullopt));
    }

    void OnConnected() {
        connected_ = true;
        inFlight_.clear();
        Log(Level::Info, "connected to " + Where(config_) + "; publishing " +
                             std::to_string(lamps_.size()) + " lamp(s)");
        Send(topics_.availability, "online");
        // Includes lamps that are pulled out: they are told as "offline" with their last state,
        // which also replaces what the broker had retained.
        for (auto &[serial, lamp] : lamps_) {
            lamp.inFlight = -1;
            lamp.newest.reset();
            SendConfig(serial, lamp);
            Send(topics_.LampAvailability(serial), lamp.present ? "online" : "offline");
            PublishState(serial, lamp, true);
        }
    }

    void OnDisconnected() {
        connected_ = false;
        inFlight_.clear();
        for (auto &[serial, lamp] : lamps_) {
            lamp.inFlight = -1;
            lamp.newest.reset();
        }
    }

    // Changes by others told as they happen (the program's watch, or that of our own effect's
    // tool): the poll rests meanwhile.
    void TryWatch() {
        if (watchFd_ >= 0) return;
        const int fd = port_.OpenWatch();
        if (fd < 0) return;
        // OnWatchLines reads until nothing is left; on a blocking descriptor that last read would
        // hold up the whole Qt thread.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        watchFd_ = fd;
        // A half line left from an earlier watch must not run into the first line of this one.
        watchText_.clear();
        watch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(watch_.get(), &QSocketNotifier::activated, &context_,
                         [this] { OnWatchLines(); });
        poll_.stop();
    }

    void EndWatch() {
        if (watchFd_ < 0) return;
        // The notifier goes before the descriptor is closed, so that Qt does not go on watching a
        // number that is closed or in use for something else.
        watch_.reset();
        close(std::exchange(watchFd_, -1));
    }

    void OnWatchLines() {
        bool changed = false, ended = false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(watchFd_, buffer, sizeof buffer);
            if (n > 0) {
                watchText_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of file or a real error ends the watch; EAGAIN only means that everything has
            // been read for now.
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        // Takes whole lines and leaves the rest for the next read: "ab\ncd" handles "ab" and keeps
        // "cd".
        for (size_t end; (end = watchText_.find('\n')) != std::string::npos;) {
            const std::string line = watchText_.substr(0, end);
            watchText_.erase(0, end + 1);
            // An effect's steps change no state: its start and end do.
            std::string error;
            const std::optional<lamps::Event> event = lamps::ParseEvent(line, error);
            // Only the colour events of a lamp with a running effect are passed over. A line that
            // cannot be parsed, or one for an unknown lamp, counts as a change: one read too many
            // rather than a change missed.
            if (event && event->kind == lamps::Event::Kind::Colour) {
                const auto it = lamps_.find(event->serial);
                if (it != lamps_.end() && !it->second.running.empty()) continue;
            }
            changed = true;
        }
        // A rest this long without a newline is no valid line; ending the watch keeps the buffer
        // from growing without bound.
        if (watchText_.size() > lamps::kMaxAnswerLine) ended = true;
        if (ended) {
            EndWatch();
            poll_.start();
            changed = true;
        }
        // Many lines lead to a single Poll(), run from the event loop. The flag is cleared before
        // that read, so a change that comes later queues another.
        if (changed && !refreshQueued_) {
            refreshQueued_ = true;
            QTimer::singleShot(0, &context_, [this] {
                refreshQueued_ = false;
                Poll();
            });
        }
    }

    void Poll() {
        // The watch is opened before the lamps are read, so a change between the two is still told
        // by the watch.
        TryWatch();
        const PortList list = port_.List();
        if (!list.ok) {
            // The same error is logged once, not at every poll. The lamps keep their last state
            // meanwhile, and none is taken for pulled out.
            if (list.error != listError_) Log(Level::Error, "cannot read the lamps: " + list.error);
            listError_ = list.error;
            return;
        }
        if (!listError_.empty()) Log(Level::Info, "the lamps can be read again");
        listError_.clear();
        std::set<std::string> seen;
        for (const PortLamp &p : list.lamps) {
            if (!SafeId(p.serial)) {
                if (unsafe_.insert(p.serial).second)
                    Log(Level::Warning, "a lamp's serial '" + p.serial +
                                            "' cannot be part of a topic; not bridged");
                continue;
            }
            seen.insert(p.serial);
            // A serial seen for the first time gets an entry with present false, so new lamps and
            // returning ones take the same path below.
            Lamp &lamp = lamps_[p.serial];
            const bool plugged = !lamp.present;
            lamp.present = true;
            // While an effect runs the state keeps the colour before it, and names the effect.
            if (p.effect.empty() || !lamp.rgb) lamp.rgb = p.rgb;
            if (p.effect.empty() && p.rgb && *p.rgb != 0) lamp.lastLit = *p.rgb;
            lamp.running = p.effect;
            // Any other running effect, a fade told as "set" for one, is published as none, though
            // lamp.running keeps its name.
            lamp.effect = p.effect == "blink"   ? Effect::Blink
                          : p.effect == "pulse" ? Effect::Pulse
                                                : Effect::None;
            if (plugged) {
                Log(Level::Info, "lamp " + p.serial + (p.name.empty() ? "" : " (" + p.name + ")") +
                                     " is connected");
                lamp.name = p.name;
                // Configuration and availability go out before the state, which the call at the
                // end of the loop then sends even if it has not changed.
                SendConfig(p.serial, lamp);
                Send(topics_.LampAvailability(p.serial), "online");
            } else if (p.name != lamp.name) {
                lamp.name = p.name;
                SendConfig(p.serial, lamp);
            }
            PublishState(p.serial, lamp, plugged);
        }
        for (auto &[serial, lamp] : lamps_)
            if (lamp.present && seen.count(serial) == 0) {
                lamp.present = false;
                Log(Level::Info, "lamp " + serial + " was pulled out");
                Send(topics_.LampAvailability(serial), "offline");
            }
    }

    void OnCommands() {
        std::vector<std::string> again;
        bool carried = false;
        for (auto &[serial, waiting] : link_.TakeCommands()) {
            const auto it = lamps_.find(serial);
            if (it == lamps_.end() || !it->second.present) {
                Log(Level::Warning,
                    "a command for " + serial + ", which is not connected; ignored");
                continue;
            }
            Lamp &lamp = it->second;
            std::string reason;
            std::optional<LampAction> action;
            if (waiting.size > kMaxCommandBytes)
                reason = "larger than " + std::to_string(kMaxCommandBytes / 1024) + " KiB (" +
                         std::to_string(waiting.size) + " bytes)";
            else
                action = ParseCommand(waiting.payload,
                                      {lamp.rgb.value_or(0), lamp.lastLit, lamp.effect}, reason);
            if (!action) {
                Log(Level::Warning, "refused a command for " + serial + ": " + reason);
                again.push_back(serial);
                continue;
            }
            const PortResult done = Carry(serial, lamp, *action);
            carried = true;
            if (!done.ok) {
                Log(Level::Warning,
                    "a command for " + serial + " was not carried out: " + done.error);
                again.push_back(serial);
            }
        }
        // One read for all commands carried out, so that the published states are what the lamps
        // report and not what was asked for.
        if (carried) Poll();
        // Sent even though nothing changed, so that whoever gave the failed command is told the
        // real state. Poll() erases no lamps, so these entries still exist.
        for (const std::string &serial : again)
            PublishState(serial, lamps_[serial], true);
    }

    PortResult Carry(const std::string &serial, Lamp &lamp, const LampAction &a) {
        switch (a.kind) {
        // The effect the state names is the one the lamps tell, in the read that follows.
        case LampAction::Kind::Set:
            return port_.Set(serial, a.rgb, a.fadeMs);
        case LampAction::Kind::Flash: {
            // The lamp's own colour flashes against black (against itself it would not show).
            const uint32_t now = lamp.rgb.value_or(0);
            // On a red lamp, 0xFF0000, a blue flash stays blue and a red one becomes 0. On a dark
            // lamp a flash in black takes the last lit colour, or white if none is known.
            const uint32_t shown = a.rgb != now ? a.rgb
                                   : now != 0   ? 0
                                                : lamp.lastLit.value_or(0xFFFFFF);
            return port_.Flash(serial, shown, a.forMs);
        }
        case LampAction::Kind::StartEffect:
            return port_.StartEffect(serial, a.effect, a.rgb);
        case LampAction::Kind::StopEffect:
            if (lamp.running.empty()) return {true, ""}; // nothing runs there: nothing to end
            return port_.StopEffect(serial);
        }
        return {false, "unknown action"};
    }

    const Config &config_;
    // The order of these members matters: link_ is built from topics_ and context_ and destroyed
    // before them, so its thread has ended before they go.
    const Topics topics_;
    LampPort &port_;
    QObject context_;
    Link link_;
    QTimer poll_;
    int watchFd_ = -1;
    std::unique_ptr<QSocketNotifier> watch_;
    std::string watchText_;
    bool refreshQueued_ = false;
    bool connected_ = false;
    std::map<std::string, Lamp> lamps_;
    // Message id to serial, the reverse of Lamp::inFlight; the two are set and cleared together.
    std::map<int, std::string> inFlight_;
    std::set<std::string> unsafe_;
    std::string listError_;
};

// Global because a signal handler can capture nothing.
int stopPipe[2] = {-1, -1};

int Check(const Config &config, LampPort &port) {
    const Topics topics = TopicsOf(config);
    QObject context;
    Link link(config, topics, &context, {});
    std::string error;
    // The process id in the client id keeps this check from pushing out a running bridge, as a
    // broker drops the older of two clients with the same id. Without a will, its end changes no
    // availability.
    if (!link.Open("glimberry-check-" + std::to_string(getpid()), false, error)) {
        Log(Level::Error, error);
        return 1;
    }
    if (const std::string problem = link.ConnectOnce(); !problem.empty()) {
        Log(Level::Error, problem);
        return 1;
    }
    const PortList list = port.List();
    if (!list.ok) {
        Log(Level::Error,
            "connected to " + Where(config) + ", but cannot read the lamps: " + list.error);
        return 1;
    }
    std::printf("connected to %s as node %s; it would publish (retained):\n", Where(config).c_str(),
                config.node.c_str());
    std::printf("%s online\n", topics.availability.c_str());
    for (const PortLamp &lamp : list.lamps) {
        if (!SafeId(lamp.serial)) continue;
        std::printf("%s %s\n", topics.Config(lamp.serial).c_str(),
                    DiscoveryConfig(topics, lamp.serial, lamp.name).c_str());
        std::printf("%s online\n", topics.LampAvailability(lamp.serial).c_str());
        std::printf("%s %s\n", topics.State(lamp.serial).c_str(),
                    StateJson(lamp.rgb.value_or(0), std::nullopt, Effect::None).c_str());
    }
    std::printf("and take commands on %s\n", topics.commandFilter.c_str());
    return 0;
}

} // namespace

int RunMqttBridge(const MqttOptions &options, LampPort &port) {
    const std::string path = options.configPath.empty() ? DefaultConfigPath() : options.configPath;
    std::string error;
    const std::optional<Config> config = ReadConfig(path, !options.configPath.empty(), error);
    if (!config) {
        Log(Level::Error, error);
        return 1;
    }
    mosquitto_lib_init();
    // Declared before the bridge, so it is destroyed after it: the library is cleaned up only when
    // the client is gone, on the early returns too.
    struct Cleanup {
        ~Cleanup() { mosquitto_lib_cleanup(); }
    } cleanup;
    if (options.check) return Check(*config, port);

    // Non-blocking, so that a full pipe cannot stall the signal handler.
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log(Level::Error, "cannot set up the signal pipe: " + std::string(std::strerror(errno)));
        return 1;
    }
    struct sigaction stop {};
    // A handler may call only async-signal-safe functions. write() is one and
    // QCoreApplication::quit() is not, so the byte wakes the notifier, which quits from the event
    // loop.
    stop.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(stopPipe[1], &byte, 1);
    };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    QSocketNotifier stopped(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopped, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    Bridge bridge(*config, port, options.pollMs > 0 ? options.pollMs : 1000);
    if (!bridge.Start(error)) {
        Log(Level::Error, error);
        return 1;
    }
    QCoreApplication::exec();
    bridge.Stop();
    return 0;
}

int RunMqttBridge(const MqttOptions &options) {
    // Found before the lamps are ever opened here: on its own the stand-in would offer a
    // control channel for the moment of each operation.
    const std::string socket = programsocket::ProgramSocketPath();
    MqttOptions o = options;
    std::string tool = o.tool;
    if (tool.empty()) {
        char self[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. On
        // failure the tool stays empty.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) tool.assign(self, static_cast<size_t>(n));
    }
    OpsLampPort port(socket, tool);
#if GLIMBERRY_STAND_IN
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    // A test reads the lamps more often, so that it waits less for a change on its own.
    if (const char *ms = std::getenv("GLIMBERRY_MQTT_POLL_MS"); ms != nullptr && ms[0] != '\0') {
        char *end = nullptr;
        const long value = std::strtol(ms, &end, 10);
        // "50" is taken, while "50ms" and "5" leave the interval as the options gave it.
        if (*end == '\0' && value >= 10 && value <= 60000) o.pollMs = static_cast<int>(value);
    }
#endif
    return RunMqttBridge(o, port);
}

} // namespace mqtt
