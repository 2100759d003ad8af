#include "core/directoryclient.h"

#include "core/log.h"

#include <QTimer>

#include "core/prompts.h"
#include "platform/urlopener.h"

DirectoryClient::DirectoryClient(ClientSession& session, Prompts& prompts, QObject* parent)
    : QObject(parent),
      m_session(session),
      m_prompts(prompts),
      m_server(*directory::parseServerAddress(directory::DefaultServer)) {
    connect(&m_http, &THTTPFetch::OnDoneString, this, &DirectoryClient::HTTPDoneString);
    connect(&m_http, &THTTPFetch::OnError, this, &DirectoryClient::HTTPError);
}

DirectoryClient::~DirectoryClient() {
    // A request still running ends without calling anyone back.
    m_http.disconnect(this);
}

DirectoryClient::Identity DirectoryClient::identity() const {
    return m_identity ? m_identity() : Identity{};
}

void DirectoryClient::WaitForAnswer(int kind, const QString& path, AnswerHandler done) {
    enqueue(Request{kind, path, std::move(done), {}});
}

void DirectoryClient::enqueue(Request request) {
    m_queue.enqueue(std::move(request));
    startNext();
}

void DirectoryClient::startNext() {
    if (m_current || m_queue.isEmpty())
        return;
    m_current = m_queue.dequeue();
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
    Request done = std::move(*m_current);
    m_current.reset();
    qCDebug(lcCore) << "directory request" << done.path.section(QLatin1Char('?'), 0, 0)
                    << (answered ? "answered" : "failed");
    // The next request starts once the continuation has returned, or from inside it when it
    // opens a modal window: a dialog that sends a request of its own must not wait forever.
    if (!m_queue.isEmpty())
        QTimer::singleShot(0, this, &DirectoryClient::startNext);
    if (done.done)
        done.done(Answer{answered, answered ? m_session.AnswerLines : QStringList{}});
}

void DirectoryClient::CheckLogonAnswer() {
    const QStringList& lines = m_session.AnswerLines;
    if (lines.isEmpty() || lines.first() != QLatin1String("Messages :"))
        return;
    emit label63Changed(identity().Nti);
    // A shorter answer, or a count that reads as neither a number nor "P...", asks nothing.
    if (lines.size() < 4)
        return;
    const QString& countLine = lines.at(2);
    int count = 0;
    if (!countLine.startsWith(u'P', Qt::CaseInsensitive)) {
        bool ok = false;
        count = countLine.toInt(&ok);
        if (!ok)
            return;
    }
    const QString nti = m_current->nti;
    const bool newVersion =
        lines.at(3).compare(QLatin1String("Version:NotOK"), Qt::CaseInsensitive) == 0;
    if (newVersion &&
        m_prompts.ask(Prompts::Kind::Information,
                      QStringLiteral("Une nouvelle version de Brivox est disponible.\n"
                                     "Souhaitez-vous en savoir plus?"),
                      Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        openPage(directory::newVersionPage());
    if (count > 0 &&
        m_prompts.askTitled(QStringLiteral("INFORMATION"), Prompts::Kind::Information,
                            QStringLiteral("Vous avez des nouveaux messages, voulez-vous les "
                                           "consulter maintenant??"),
                            Prompts::Buttons::YesNo) == Prompts::Answer::Yes)
        openPage(directory::messagesPage(nti));
}

void DirectoryClient::CheckLookUpAnswer() {
    directory::stripLookUpLabel(m_session.AnswerLines);
}

void DirectoryClient::Logon(const QString& nti, const QString& password, const QString& address,
                            std::function<void(LogonResult)> done) {
    auto handler = [this, done = std::move(done)](const Answer& answer) {
        LogonResult result;
        if (!answer.answered) {
            emit label63Changed(QStringLiteral("Connexion impossible"));
            m_prompts.ask(Prompts::Kind::Error,
                          QStringLiteral("Problème d'accés au site.\rVeuillez essayer à nouveau."),
                          Prompts::Buttons::Abort);
            emit terminateRequested();
            result = LogonResult::Unreachable;
        } else if (answer.lines.first().contains(QLatin1String("error"))) {
            m_prompts.ask(Prompts::Kind::Warning, QStringLiteral("Problème d'accés au site"),
                          Prompts::Buttons::Ok);
            emit terminateRequested();
            result = LogonResult::ServerFailure;
        } else if (answer.lines.first() == QLatin1String("ERREUR")) {
            m_session.LoginAccepted = false;
            result = LogonResult::Refused;
        } else {
            m_session.LoginAccepted = true;
            emit label63Changed(identity().Nti);
            result = LogonResult::Accepted;
        }
        if (done)
            done(result);
    };
    enqueue(Request{kLogon, directory::logonPath(nti, password, address), std::move(handler), nti});
}

void DirectoryClient::LookUpNti(
    const QString& otherNti,
    std::function<void(const QString& result, const QStringList& lines)> done) {
    const Identity own = identity();
    const QString path =
        directory::lookUpPath(m_session.PlacingCall, own.Nti, own.Password, otherNti);
    WaitForAnswer(kLookUp, path, [done = std::move(done)](const Answer& answer) {
        const QString result =
            answer.answered ? directory::lookUpResult(answer.lines) : QStringLiteral("Err");
        if (done)
            done(result, answer.lines);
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

void DirectoryClient::OpenTMailPage(const QString& nti) {
    openPage(directory::tmailPage(nti));
}

void DirectoryClient::openPage(const QString& path) {
    urlopener::open(urlFor(path));
}
