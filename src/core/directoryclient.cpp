/*
 * Runs the directory requests one at a time. enqueue appends to m_queue, and startNext fetches the
 * head through m_http when nothing is current. The HTTP component's done or error signal then ends
 * the request through complete, which hands the handler an Answer and schedules the next one.
 * Log-on and look-up answers are first read into the session by CheckLogonAnswer and
 * CheckLookUpAnswer. sendLogon wraps a log-on's continuation with the failure prompt, offline mode
 * and the retry timer; m_logonGeneration silences retries that a newer log-on overtook. The other
 * operations turn an Answer into the reader types of directoryrequests.
 */
#include "core/directoryclient.h"

#include "core/log.h"

#include <QTimer>

#include "core/prompts.h"

// The retry timer resends m_lastLogon quietly, with no continuation.
DirectoryClient::DirectoryClient(ClientSession& session, Prompts& prompts, TimerSource& timers,
                                 QObject* parent)
    : QObject(parent),
      m_session(session),
      m_prompts(prompts),
      m_server(*directory::parseServerAddress(directory::DefaultServer)),
      m_retry(timers.create("log-on retry", false, [this] { sendLogon(m_lastLogon, true, {}); })) {
    connect(&m_http, &THTTPFetch::OnDoneString, this, &DirectoryClient::HTTPDoneString);
    connect(&m_http, &THTTPFetch::OnError, this, &DirectoryClient::HTTPError);
}

DirectoryClient::~DirectoryClient() {
    // A request still running ends without calling anyone back.
    m_http.disconnect(this);
}

DirectoryClient::Identity DirectoryClient::identity() const {
    return m_identity ? *m_identity : Identity{};
}

void DirectoryClient::WaitForAnswer(int kind, const QString& path, AnswerHandler done) {
    enqueue(Request{kind, path, std::move(done), {}});
}

void DirectoryClient::enqueue(Request request) {
    m_queue.enqueue(std::move(request));
    startNext();
}

void DirectoryClient::startNext() {
    // At most one request is in flight: m_current holds it until complete clears it.
    if (m_current || m_queue.isEmpty())
        return;
    m_current = m_queue.dequeue();
    // RequestState 0 marks the request outstanding; an answer sets it to 1 and a failure to -1.
    m_session.RequestKind = m_current->kind;
    m_session.RequestState = 0;
    m_http.setUrl(urlFor(m_current->path));
    m_http.Fetch();
}

void DirectoryClient::HTTPDoneString(THTTPFetch*, const QString& result) {
    if (!m_current)
        return;
    const std::optional<QStringList> lines = directory::cutAnswerLines(result);
    // An answer with no readable line cannot say anything: the request failed.
    if (!lines || lines->isEmpty()) {
        HTTPError(&m_http);
        return;
    }
    m_session.AnswerLines = *lines;
    if (m_current->kind == kLogon)
        CheckLogonAnswer();
    else if (m_current->kind == kLookUp)
        CheckLookUpAnswer();
    m_session.RequestState = 1;
    complete(true);
}

void DirectoryClient::HTTPError(THTTPFetch*) {
    if (!m_current)
        return;
    m_session.RequestState = -1;
    complete(false);
}

void DirectoryClient::complete(bool answered) {
    // The request is moved out and m_current cleared before the handler runs, so the handler can
    // enqueue new requests without touching this one.
    Request done = std::move(*m_current);
    m_current.reset();
    qCDebug(lcCore) << "directory request" << done.path.section(QLatin1Char('?'), 0, 0)
                    << (answered ? "answered" : "failed");
    // The next request starts once the continuation has returned, or from inside it when it
    // opens a modal window: a dialog that sends a request of its own must not wait forever.
    if (!m_queue.isEmpty())
        QTimer::singleShot(0, this, &DirectoryClient::startNext);
    // A failed request hands over no lines, so readers only see lines from a real answer.
    if (done.done)
        done.done(Answer{answered, answered ? m_session.AnswerLines : QStringList{}});
}

void DirectoryClient::CheckLogonAnswer() {
    const directory::LogonAnswer logon = directory::readLogon(m_session.AnswerLines);
    if (!logon.messagesBlock)
        return;
    emit ownNtiChanged(identity().Nti);
    if (!logon.hasNotices)
        return;
    const QString nti = m_current->nti;
    if (logon.newVersion &&
        m_prompts.ask(Prompts::Kind::Information,
                      QStringLiteral("Une nouvelle version de Brivox est disponible.\n"
                                     "Souhaitez-vous en savoir plus ?"),
                      Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        openPage(directory::newVersionPage());
    if (logon.messageCount > 0 &&
        m_prompts.askTitled(QStringLiteral("INFORMATION"), Prompts::Kind::Information,
                            QStringLiteral("Vous avez de nouveaux messages, voulez-vous les "
                                           "consulter maintenant ?"),
                            Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        openPage(directory::messagesPage(nti));
}

void DirectoryClient::CheckLookUpAnswer() {
    directory::stripLookUpLabel(m_session.AnswerLines);
}

void DirectoryClient::Logon(const QString& nti, const QString& password, const QString& address,
                            std::function<void(LogonResult)> done) {
    sendLogon(LogonRequest{nti, password, address}, false, std::move(done));
}

void DirectoryClient::setOffline(bool offline) {
    // This returns early when nothing changes, so offlineChanged fires only on a real switch.
    if (offline == m_offline)
        return;
    m_offline = offline;
    qCInfo(lcCore) << (offline ? "offline: the directory is retried every" : "online again")
                   << (offline ? m_retryMs : 0);
    emit offlineChanged(offline);
}

void DirectoryClient::sendLogon(const LogonRequest& logon, bool quiet,
                                std::function<void(LogonResult)> done) {
    // A new log-on cancels any pending retry, and its new generation makes answers to older quiet
    // retries return without effect.
    m_retry->stop();
    m_lastLogon = logon;
    const int generation = ++m_logonGeneration;
    auto handler = [this, logon, quiet, generation,
                    done = std::move(done)](const Answer& answer) mutable {
        const auto finish = [&done](LogonResult result) {
            if (done)
                done(result);
        };
        // A retry that a newer log-on overtook says nothing any more.
        if (quiet && generation != m_logonGeneration)
            return;
        const directory::LogonAnswer::Outcome outcome =
            answer.answered ? directory::readLogon(answer.lines).outcome
                            : directory::LogonAnswer::Outcome::ServerError;
        if (!answer.answered || outcome == directory::LogonAnswer::Outcome::ServerError) {
            emit ownNtiChanged(QStringLiteral("Connexion impossible"));
            // A quiet retry only rearms the timer: no prompt, no continuation, no LogonResult.
            if (quiet) {
                m_retry->start(m_retryMs);
                return;
            }
            const Prompts::Answer choice =
                answer.answered
                    ? m_prompts.ask(Prompts::Kind::Warning,
                                    QStringLiteral("Problème d'accès au site"),
                                    Prompts::Buttons::RetryOfflineQuit)
                    : m_prompts.ask(
                          Prompts::Kind::Error,
                          QStringLiteral("Problème d'accès au site.\rVeuillez essayer à nouveau."),
                          Prompts::Buttons::RetryOfflineQuit);
            // Retry sends a fresh, non-quiet log-on carrying the same continuation, so done runs
            // once, for the last attempt.
            if (choice == Prompts::Answer::Retry)
                return sendLogon(logon, false, std::move(done));
            // Going offline starts quiet retries every m_retryMs. Either way done receives
            // ServerFailure or Unreachable, depending on whether an answer came.
            if (choice == Prompts::Answer::Offline) {
                setOffline(true);
                m_retry->start(m_retryMs);
            } else {
                emit terminateRequested();
            }
            return finish(answer.answered ? LogonResult::ServerFailure : LogonResult::Unreachable);
        }
        // Answered: whoever listens to the change reads LoginAccepted already set.
        m_session.LoginAccepted = outcome == directory::LogonAnswer::Outcome::Accepted;
        if (m_session.LoginAccepted) {
            // The reported address changes only on acceptance; a refusal keeps the previous one.
            m_reportedAddress = logon.address;
            emit ownNtiChanged(identity().Nti);
        }
        // Any answered log-on, accepted or refused, leaves offline mode. The retry timer was
        // stopped when this log-on was sent, so quiet retries end here.
        setOffline(false);
        finish(m_session.LoginAccepted ? LogonResult::Accepted : LogonResult::Refused);
    };
    enqueue(Request{kLogon, directory::logonPath(logon.nti, logon.password, logon.address),
                    std::move(handler), logon.nti});
}

void DirectoryClient::LookUpNti(directory::LookUpPage page, const QString& otherNti,
                                std::function<void(const directory::LookUpAnswer&)> done) {
    const Identity own = identity();
    // The caller's page is chosen when page is LookUpPage::Caller, the callee's page otherwise.
    const QString path = directory::lookUpPath(page == directory::LookUpPage::Caller, own.Nti,
                                               own.Password, otherNti);
    WaitForAnswer(kLookUp, path, [done = std::move(done)](const Answer& answer) {
        if (done)
            done(directory::readLookUp(answer.answered, answer.lines));
    });
}

void DirectoryClient::Logoff(const QString& nti, const QString& password,
                             std::function<void()> done) {
    WaitForAnswer(kClosing, directory::logoffPath(nti, password),
                  [done = std::move(done)](const Answer&) {
                      if (done)
                          done();
                  });
}

void DirectoryClient::ReportCallEnd(std::function<void()> done) {
    const Identity own = identity();
    WaitForAnswer(kClosing, directory::callEndPath(own.Nti, own.Password),
                  [done = std::move(done)](const Answer&) {
                      if (done)
                          done();
                  });
}

void DirectoryClient::CheckPresence(
    const QList<qint32>& ntis,
    std::function<void(const std::optional<QList<directory::Presence>>&)> done) {
    // NTIs go out as decimal text; count makes the reader take at most that many lines.
    QStringList texts;
    for (qint32 nti : ntis)
        texts << QString::number(nti);
    WaitForAnswer(
        kAddressBook, directory::addressBookCheckPath(texts),
        [done = std::move(done), count = ntis.size()](const Answer& answer) {
            if (done)
                done(directory::readAddressBookCheck(answer.answered, answer.lines, count));
        });
}

void DirectoryClient::GetContactDetails(
    const QString& nti, std::function<void(const directory::ContactDetails&)> done) {
    WaitForAnswer(kAddressBook, directory::contactDetailsPath(nti),
                  [done = std::move(done)](const Answer& answer) {
                      if (done)
                          done(directory::readContactDetails(answer.answered, answer.lines));
                  });
}

void DirectoryClient::OpenTMailPage(const QString& nti) {
    openPage(directory::tmailPage(nti));
}

void DirectoryClient::openPage(const QString& path) {
    emit pageRequested(QUrl::fromUserInput(urlFor(path)));
}
