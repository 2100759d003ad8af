// GLib's headers name struct members "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#include <nice/agent.h>
#pragma pop_macro("signals")

#include "net/icesession.h"

#include <QAbstractEventDispatcher>
#include <QHostAddress>
#include <QMetaObject>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/log.h"

namespace {

constexpr guint kComponent = 1;
constexpr int kMaxCredential = 256;
constexpr int kMaxCandidateLine = 512;
constexpr quint16 kDefaultRelayPort = 3478;

// Engines outlive their sessions while they free the relay allocation (up to
// a few seconds when the relay has gone), so that a session's destructor
// never blocks its thread. At exit the process waits for them, within a
// bound, so they finish their clean-up: those on threads of their own run
// by themselves; those in the main thread's context need it iterated, since
// Qt's event loop no longer runs then.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper reaper;
        return reaper;
    }
    // shared: the context of an engine in its session's thread, else null.
    void started(GMainContext* shared) { count(shared, +1); }
    void finished(GMainContext* shared) { count(shared, -1); }
    ~Reaper() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::unique_lock lock(m_mutex);
        while (m_running > 0 && std::chrono::steady_clock::now() < deadline) {
            if (m_inDefault == 0 || !g_main_context_acquire(g_main_context_default())) {
                m_done.wait_until(lock, deadline, [this] { return m_running == 0; });
                return;
            }
            lock.unlock();
            // A short timer bounds each blocking iteration, so the deadline
            // and the count are looked at again.
            GSource* tick = g_timeout_source_new(50);
            g_source_set_callback(
                tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, g_main_context_default());
            g_main_context_iteration(g_main_context_default(), TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
            g_main_context_release(g_main_context_default());
            lock.lock();
        }
    }

private:
    // Engines in the context of another thread can only finish while that
    // thread runs its loop, which is over at exit: they are not waited for.
    void count(GMainContext* shared, int step) {
        std::lock_guard lock(m_mutex);
        if (!shared || shared == g_main_context_default())
            m_running += step;
        if (shared == g_main_context_default())
            m_inDefault += step;
        m_done.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_running = 0;
    int m_inDefault = 0;  // of m_running, those in the main context
};

// Whether the calling thread's Qt event loop iterates its GLib context.
bool qtRunsGlib() {
    const QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    return d && d->inherits("QEventDispatcherGlib");
}

}  // namespace

// Everything below runs in the agent's context, from its thread, except
// where a member says otherwise: the constructor, the destructor and send().
// That thread is the session's own when Qt iterates its GLib context
// (shared), else one of the engine's. The session's destructor hands the
// engine over to its context, where it deletes itself once the agent is
// closed.
struct IceSession::Engine {
    const bool controlling;
    const ice::RelayConfig relay;
    const bool shared;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;  // only on a thread of its own

    NiceAgent* agent = nullptr;
    guint stream = 0;
    GCancellable* lookup = nullptr;
    GSource* gatherTimer = nullptr;
    GSource* checkTimer = nullptr;
    bool gatherStarted = false, gatherBegun = false, gatherDone = false;
    bool remoteGiven = false;
    std::optional<ice::Credentials> pendingRemote;
    bool componentUp = false, pairKnown = false, checksFailed = false;
    ice::Route pairRoute = ice::Route::Direct;
    bool connected = false, failed = false, closing = false;
    bool resolving = false, closeDone = false;
    int delivering = 0;  // shared only: callbacks into the session under way
    bool releasePending = false;

    // Shared with the session's methods; the mutex only matters when the
    // engine has a thread of its own.
    mutable std::mutex mutex;
    IceSession* owner;  // null once the session is being destroyed
    bool sendable = false;
    std::optional<ice::Route> route;
    NiceAgent* sendAgent = nullptr;

    Engine(IceSession* o, bool c, const ice::RelayConfig& r)
        : controlling(c), relay(r), shared(qtRunsGlib()), owner(o) {
        if (shared) {
            context = g_main_context_ref_thread_default();
        } else {
            context = g_main_context_new();
            loop = g_main_loop_new(context, FALSE);
        }
    }
    ~Engine() {
        if (loop)
            g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    std::unique_lock<std::mutex> lockShared() const {
        return shared ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mutex);
    }

    // The context a shared engine lives in, for the Reaper.
    GMainContext* sharedContext() const { return shared ? context : nullptr; }

    // Starts the engine in its context: in the caller's thread when shared,
    // else on a new thread.
    void start() {
        Reaper::instance().started(sharedContext());
        if (shared)
            open();
        else
            std::thread(&Engine::threadMain, this).detach();
    }

    // Runs fn in the agent's context, from its loop (never inline, even when
    // called there: the caller may hold state fn changes).
    void post(std::function<void()> fn) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // fn(session) in the session's thread: called at once when shared, else
    // queued. Nothing is delivered once its destructor has started (Qt drops
    // what was queued before). When shared, fn may destroy the session:
    // nothing after it may use the session.
    template <class F>
    void toOwner(F fn) {
        const auto lock = lockShared();
        if (!owner || closing)
            return;
        IceSession* o = owner;
        if (shared) {
            // fn may run a nested event loop (a modal box) in which the
            // session dies and the agent closes: the engine and its agent
            // stay until this callback has returned into libnice.
            ++delivering;
            fn(o);
            if (--delivering == 0 && releasePending) {
                releasePending = false;
                postRelease();
            }
        } else
            QMetaObject::invokeMethod(
                o, [o, fn = std::move(fn)] { fn(o); }, Qt::QueuedConnection);
    }

    GSource* startTimer(int ms, void (*expired)(Engine*)) {
        GSource* source = g_timeout_source_new(ms);
        struct Call {
            Engine* engine;
            void (*expired)(Engine*);
        };
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->expired(call->engine);
                return G_SOURCE_REMOVE;
            },
            new Call{this, expired}, [](gpointer data) { delete static_cast<Call*>(data); });
        g_source_attach(source, context);
        return source;
    }

    // Also from the timer's own callback: the reference startTimer gave is
    // dropped either way.
    static void stopTimer(GSource*& source) {
        if (!source)
            return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }

    void open() {
        agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
        // Only UDP: a call's datagrams, no TCP candidates, no UPnP probing
        // delaying the gathering.
        g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE,
                     "ice-tcp", FALSE, "ice-trickle", FALSE, nullptr);
        stream = nice_agent_add_stream(agent, 1);
        nice_agent_set_stream_name(agent, stream, "audio");
        nice_agent_attach_recv(agent, stream, kComponent, context, &Engine::onReceive, this);
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&Engine::onGatheringDone),
                         this);
        g_signal_connect(agent, "component-state-changed", G_CALLBACK(&Engine::onStateChanged),
                         this);
        g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(&Engine::onSelectedPair),
                         this);
        const auto lock = lockShared();
        sendAgent = agent;
    }

    // Once the agent is closed.
    void release() {
        g_signal_handlers_disconnect_by_data(agent, this);
        nice_agent_attach_recv(agent, stream, kComponent, context, nullptr, nullptr);
        g_object_unref(agent);
        agent = nullptr;
        g_clear_object(&lookup);
    }

    static void finish(Engine* e) {
        GMainContext* shared = e->sharedContext();
        delete e;
        Reaper::instance().finished(shared);
    }

    static void threadMain(Engine* e) {
        g_main_context_push_thread_default(e->context);
        e->open();
        g_main_loop_run(e->loop);
        e->release();
        // Lets the sources the agent leaves behind run their clean-up.
        while (g_main_context_pending(e->context))
            g_main_context_iteration(e->context, FALSE);
        g_main_context_pop_thread_default(e->context);
        finish(e);
    }

    // --- gathering ---

    void startGather() {
        if (gatherStarted || closing)
            return;
        gatherStarted = true;
        gatherTimer = startTimer(ice::kGatherBoundMs, [](Engine* e) {
            stopTimer(e->gatherTimer);
            e->finishGather();
        });
        if (relay.host.isEmpty()) {
            beginGather(QByteArray());
            return;
        }
        const QHostAddress literal(relay.host);
        if (!literal.isNull()) {
            beginGather(literal.toString().toUtf8());
            return;
        }
        resolving = true;
        lookup = g_cancellable_new();
        GResolver* resolver = g_resolver_get_default();
        g_resolver_lookup_by_name_async(resolver, relay.host.toUtf8().constData(), lookup,
                                        &Engine::onResolved, this);
        g_object_unref(resolver);
    }

    static void onResolved(GObject* resolver, GAsyncResult* result, gpointer data) {
        auto* e = static_cast<Engine*>(data);
        GError* error = nullptr;
        GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
        e->resolving = false;
        QByteArray chosen;
        for (GList* a = addresses; a; a = a->next) {
            auto* address = G_INET_ADDRESS(a->data);
            if (chosen.isEmpty() || g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
                gchar* text = g_inet_address_to_string(address);
                chosen = text;
                g_free(text);
                if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4)
                    break;
            }
        }
        g_resolver_free_addresses(addresses);
        if (error) {
            qCWarning(lcNet) << "relay host" << e->relay.host << "not found:" << error->message;
            g_error_free(error);
        }
        if (e->closing) {
            e->maybeQuit();
            return;
        }
        if (!e->gatherBegun)
            e->beginGather(chosen);
    }

    void beginGather(const QByteArray& relayAddress) {
        gatherBegun = true;
        if (!relayAddress.isEmpty()) {
            const guint port = relay.port ? relay.port : kDefaultRelayPort;
            // With credentials the allocation's answer carries the mapped
            // address too. A separate binding request would go out on the
            // socket that holds the allocation, where the agent takes the
            // server's answer for relayed data and drops it: gathering would
            // then wait for its retransmissions to run out (about 2 s).
            if (relay.username.isEmpty()) {
                g_object_set(agent, "stun-server", relayAddress.constData(), "stun-server-port",
                             port, nullptr);
            } else if (!nice_agent_set_relay_info(
                           agent, stream, kComponent, relayAddress.constData(), port,
                           relay.username.toUtf8().constData(), relay.password.toUtf8().constData(),
                           NICE_RELAY_TYPE_TURN_UDP)) {
                qCWarning(lcNet) << "relay" << relayAddress << "refused by the ICE agent";
            }
        }
        if (!nice_agent_gather_candidates(agent, stream))
            fail(QStringLiteral("no local address to gather candidates on"));
    }

    static void onGatheringDone(NiceAgent*, guint, gpointer data) {
        static_cast<Engine*>(data)->finishGather();
    }

    void finishGather() {
        if (gatherDone || closing || failed)
            return;
        gatherDone = true;
        stopTimer(gatherTimer);
        // The relay's name never resolved within the bound: go without it.
        if (!gatherBegun)
            beginGather(QByteArray());
        if (failed)
            return;

        ice::Credentials local;
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
            local.ufrag = QString::fromUtf8(ufrag);
            local.pwd = QString::fromUtf8(pwd);
        }
        g_free(ufrag);
        g_free(pwd);
        GSList* candidates = nice_agent_get_local_candidates(agent, stream, kComponent);
        for (GSList* c = candidates; c; c = c->next) {
            auto* candidate = static_cast<NiceCandidate*>(c->data);
            gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
            if (sdp)
                local.candidates << QString::fromUtf8(sdp);
            g_free(sdp);
        }
        g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        if (local.candidates.isEmpty() || local.ufrag.isEmpty()) {
            fail(QStringLiteral("no local candidate"));
            return;
        }
        qCDebug(lcNet) << "ICE gathered" << local.candidates;
        toOwner([local](IceSession* o) { emit o->gathered(local); });
        if (pendingRemote) {
            const ice::Credentials remote = *pendingRemote;
            pendingRemote.reset();
            applyRemote(remote);
        }
    }

    // --- checks ---

    void setRemote(const ice::Credentials& remote) {
        if (remoteGiven || closing || failed)
            return;
        remoteGiven = true;
        if (!gatherDone) {
            pendingRemote = remote;
            startGather();
            return;
        }
        applyRemote(remote);
    }

    void applyRemote(const ice::Credentials& remote) {
        checkTimer = startTimer(ice::kCheckBoundMs, [](Engine* e) {
            stopTimer(e->checkTimer);
            e->fail(e->checksFailed ? QStringLiteral("connectivity checks failed")
                                    : QStringLiteral("connectivity checks timed out"));
        });
        const QByteArray ufrag = remote.ufrag.toUtf8();
        const QByteArray pwd = remote.pwd.toUtf8();
        if (ufrag.isEmpty() || pwd.isEmpty() || ufrag.size() > kMaxCredential ||
            pwd.size() > kMaxCredential ||
            !nice_agent_set_remote_credentials(agent, stream, ufrag.constData(), pwd.constData())) {
            fail(QStringLiteral("unusable remote credentials"));
            return;
        }
        GSList* parsed = nullptr;
        int taken = 0;
        for (const QString& text : remote.candidates) {
            if (taken++ == ice::kMaxRemoteCandidates)
                break;
            QByteArray line = text.trimmed().toUtf8();
            if (!line.startsWith("a="))
                line.prepend("a=");
            if (line.size() > kMaxCandidateLine)
                continue;
            NiceCandidate* candidate =
                nice_agent_parse_remote_candidate_sdp(agent, stream, line.constData());
            if (!candidate)
                continue;
            if (candidate->component_id == kComponent)
                parsed = g_slist_prepend(parsed, candidate);
            else
                nice_candidate_free(candidate);
        }
        const int added =
            parsed ? nice_agent_set_remote_candidates(agent, stream, kComponent, parsed) : 0;
        g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        if (added <= 0)
            fail(QStringLiteral("no usable remote candidate"));
    }

    static void onStateChanged(NiceAgent*, guint, guint component, guint state, gpointer data) {
        auto* e = static_cast<Engine*>(data);
        if (component != kComponent)
            return;
        qCDebug(lcNet) << "ICE component state"
                       << nice_component_state_to_string(static_cast<NiceComponentState>(state));
        if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
            e->componentUp = true;
            e->maybeConnected();
        } else if (state == NICE_COMPONENT_STATE_FAILED) {
            // Not final: a peer that starts its checks late (its answer came
            // slowly, or it sits behind a router that lets nothing in before
            // it sends) still revives the agent with checks of its own, so
            // the session waits for them until the bound.
            e->checksFailed = true;
        }
    }

    static ice::Route routeOf(const NiceCandidate* local, const NiceCandidate* remote) {
        return local->type == NICE_CANDIDATE_TYPE_RELAYED ||
                       remote->type == NICE_CANDIDATE_TYPE_RELAYED
                   ? ice::Route::Relay
                   : ice::Route::Direct;
    }

    static void onSelectedPair(NiceAgent*, guint, guint component, NiceCandidate* local,
                               NiceCandidate* remote, gpointer data) {
        auto* e = static_cast<Engine*>(data);
        if (component != kComponent || !local || !remote)
            return;
        e->pairKnown = true;
        e->pairRoute = routeOf(local, remote);
        if (e->connected) {
            const auto lock = e->lockShared();
            e->route = e->pairRoute;
        }
        e->maybeConnected();
    }

    void maybeConnected() {
        if (connected || failed || closing || !componentUp)
            return;
        if (!pairKnown) {
            NiceCandidate* local = nullptr;
            NiceCandidate* remote = nullptr;
            if (!nice_agent_get_selected_pair(agent, stream, kComponent, &local, &remote))
                return;
            pairKnown = true;
            pairRoute = routeOf(local, remote);
        }
        connected = true;
        stopTimer(checkTimer);
        {
            const auto lock = lockShared();
            sendable = true;
            route = pairRoute;
        }
        toOwner([r = pairRoute](IceSession* o) { emit o->connected(r); });
    }

    static void onReceive(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer data) {
        auto* e = static_cast<Engine*>(data);
        if (length == 0 || length > ice::kMaxDatagram)
            return;
        e->toOwner([datagram = QByteArray(bytes, static_cast<int>(length))](IceSession* o) {
            emit o->received(datagram);
        });
    }

    void fail(const QString& why) {
        if (failed || connected || closing)
            return;
        failed = true;
        stopTimer(gatherTimer);
        stopTimer(checkTimer);
        qCDebug(lcNet) << "ICE failed:" << why;
        toOwner([why](IceSession* o) { emit o->failed(why); });
    }

    // --- shutdown ---

    void shutdown() {
        closing = true;
        stopTimer(gatherTimer);
        stopTimer(checkTimer);
        if (lookup)
            g_cancellable_cancel(lookup);
        // Frees the relay allocation on the server; finishes at once without one.
        nice_agent_close_async(
            agent,
            [](GObject*, GAsyncResult*, gpointer data) {
                auto* e = static_cast<Engine*>(data);
                e->closeDone = true;
                e->maybeQuit();
            },
            this);
    }

    void maybeQuit() {
        if (!closeDone || resolving)
            return;
        if (loop) {
            g_main_loop_quit(loop);
            return;
        }
        postRelease();
    }

    // Not from inside the agent's own close callback, nor while one of the
    // agent's callbacks is still delivering to the session.
    void postRelease() {
        post([this] {
            if (delivering > 0) {
                releasePending = true;
                return;
            }
            release();
            finish(this);
        });
    }
};

IceSession::IceSession(bool controlling, const ice::RelayConfig& relay, QObject* parent)
    : QObject(parent), m_engine(std::make_unique<Engine>(this, controlling, relay)) {
    qCDebug(lcNet) << "ICE agent"
                   << (m_engine->shared ? "in the session's thread" : "on its own thread");
    m_engine->start();
}

IceSession::~IceSession() {
    Engine* e = m_engine.release();
    {
        const auto lock = e->lockShared();
        e->owner = nullptr;
        e->sendable = false;
        e->sendAgent = nullptr;
    }
    // From here on the engine belongs to its context: it deletes itself
    // once the agent is closed.
    e->post([e] { e->shutdown(); });
}

void IceSession::gather() {
    Engine* e = m_engine.get();
    e->post([e] { e->startGather(); });
}

void IceSession::setRemote(const ice::Credentials& remote) {
    Engine* e = m_engine.get();
    e->post([e, remote] { e->setRemote(remote); });
}

bool IceSession::send(const QByteArray& datagram) {
    if (datagram.isEmpty() || datagram.size() > ice::kMaxDatagram)
        return false;
    Engine* e = m_engine.get();
    const auto lock = e->lockShared();
    if (!e->sendable || !e->sendAgent)
        return false;
    return nice_agent_send(e->sendAgent, e->stream, kComponent, static_cast<guint>(datagram.size()),
                           datagram.constData()) == datagram.size();
}

std::optional<ice::Route> IceSession::route() const {
    const auto lock = m_engine->lockShared();
    return m_engine->route;
}

bool IceSession::ownThread() const {
    return !m_engine->shared;
}
