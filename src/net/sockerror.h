#pragma once
// Failures of the TCP components. Users see the Winsock-style texts of the
// table in sockerror.cpp ("10061:Connection refused"), whatever the platform's
// own error numbers are, so every platform error is mapped onto those codes.

#include <QAbstractSocket>
#include <QByteArray>
#include <QString>
#include <exception>
#include <utility>

// A failure of a socket operation; text() is what the user is shown.
class ESockError : public std::exception {
public:
    // `code`: the Winsock code behind the failure, 0 for the fixed texts
    // that have none.
    explicit ESockError(QString text, int code = 0)
        : m_text(std::move(text)), m_utf8(m_text.toUtf8()), m_code(code) {}
    const QString& text() const { return m_text; }
    int code() const { return m_code; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
    int m_code;
};

// A send, read or accept that was cancelled.
class EAbortError : public ESockError {
public:
    using ESockError::ESockError;
};

// The outcome of an asynchronous operation, carried to its continuation:
// nothing, or the ESockError / EAbortError that the blocking form would throw.
class TSockFailure {
public:
    enum class Kind { None, Sock, Abort };

    TSockFailure() = default;
    static TSockFailure sock(const QString& text, int code = 0) {
        return TSockFailure(Kind::Sock, text, code);
    }
    static TSockFailure abort(const QString& text) { return TSockFailure(Kind::Abort, text, 0); }
    static TSockFailure fromException(const ESockError& e);

    bool failed() const { return m_kind != Kind::None; }
    explicit operator bool() const { return failed(); }
    Kind kind() const { return m_kind; }
    bool isAbort() const { return m_kind == Kind::Abort; }
    const QString& text() const { return m_text; }
    int code() const { return m_code; }
    // Throws the matching exception; does nothing when there was no failure.
    void raise() const;

private:
    TSockFailure(Kind kind, QString text, int code)
        : m_kind(kind), m_text(std::move(text)), m_code(code) {}
    Kind m_kind = Kind::None;
    QString m_text;
    int m_code = 0;
};

namespace sockerr {

// Fixed texts of the components.
inline constexpr char kAlreadyConnected[] = "Déjà connecté";
inline constexpr char kNullAddress[] = "Adresse distante nulle";
inline constexpr char kLookupTimedOut[] = "Temps dépassé pour la recherche de l'hôte";
inline constexpr char kLookupCanceled[] = "Recherche de l'hôte annulée";
inline constexpr char kLookupFailed[] = "Echec de la recherche de l'hôte";
inline constexpr char kConnectTimedOut[] = "Temps dépassé pour la connexion";
inline constexpr char kConnectCanceled[] = "Connexion annulée";
inline constexpr char kConnectFailed[] = "La connection a échoué";
inline constexpr char kInitFailed[] = "Echec de l'initialisation des sockets Windows";
inline constexpr char kSendAborted[] = "Envoi de Socket abandonné";
inline constexpr char kAcceptCanceled[] = "Acceptation annulée";
inline constexpr char kAcceptError[] = "Erreur à la création de données";
inline constexpr char kNoTimer[] = "Aucun timer";

inline QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Winsock codes the components use by name.
enum Code : int {
    WouldBlock = 10035,
    MessageTooLong = 10040,
    ConnectionReset = 10054,
    NotConnected = 10057,
    TimedOut = 10060,
    ConnectionRefused = 10061,
    HostNotFound = 11001,
};

// "" for 0, "<code>:<text>" for a code of the table, else
// "N° d'erreur inconnu <code>".
QString errorText(int code);
// errno value -> Winsock code; 0 stays 0 and a value with no Winsock
// counterpart becomes 20000 + errno, which the table reports as unknown.
int fromErrno(int err);
// Qt's socket error -> Winsock code.
int fromQt(QAbstractSocket::SocketError err);

}  // namespace sockerr

Q_DECLARE_METATYPE(TSockFailure)
