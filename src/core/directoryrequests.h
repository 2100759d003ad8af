#pragma once
// The directory server's requests and answers, without any I/O.
//
// Request (HTTP GET, keys in this order; every value percent-encoded from Windows-1252, every
// byte but A-Z a-z 0-9 - . _ ~ as %HH):
//   /telephone/demarrage.asp?NTI=n&pass=p&IP=a&VER=1.3.0        log-on
//   /telephone/get_info_nti_c.asp?NTI=n&pass=p&NTI2=o            look-up, placing a call
//   /telephone/get_info_nti_r.asp?NTI=n&pass=p&NTI2=o            look-up, incoming call
//   /telephone/fermeture.asp?NTI=n&Pass=p                        log-off
//   /telephone/f_appel.asp?NTI=n&Pass=p                          end of a call attempt
//   /telephone/test_nti.asp?NBNTI=k&1=n1&...&k=nk                address-book check, k <= 20
//   /telephone/get_info_nti.asp?NTI=n                            contact details
// Pages for the browser: /telephone/message.asp?NTI=n, /telephone/nouveau.asp,
//   /telephone/lire_messages.asp?NTI=n, /telephone/inscription.asp?, /utilisateurs.asp
//
// Answer: an HTML page; the client reads the lines of its body:
//   answer = *any ["<body" *any] ">" *(line CRLF) [line] ; "<body" in any letter case
//   a line is trimmed of blanks and control characters; empty lines are dropped;
//   a CRLF directly followed by "</body>" (exact case) ends the list.
// Every value line ends in a four-character terminator (the server writes "<br>"):
//   look-up         line 0 [label ":"] value ; lines 1 and 2 last name, first name
//                   value = address / "N" (unknown NTI) / "No" (not connected) / "EnCom" (in a
//                   call) / "Err"; a line 0 of exactly "ERREUR" refuses the identity
//   address book    line k-1 k "=" code, one per NTI of the batch, code as the look-up's value
//   contact details "nti:non" for an unknown NTI, else last name, first name [, company]
//   log-on          "ERREUR", or "Messages :" / ... / count / "Version:OK" or "Version:NotOK"
// A first line containing "error" is a failure of the server, whatever the request.

#include <QString>
#include <QStringList>
#include <optional>

namespace directory {

inline const QString ClientVersion = QStringLiteral("1.3.0");
inline constexpr int kMaxNtisPerCheck = 20;

// The directory server as given on the command line: "host[:port]" or "http(s)://host[:port]",
// optionally with one trailing "/". Without a port: 80 for http, 443 for https.
struct ServerAddress {
    bool secure = false;
    QString host;
    quint16 port = 80;
    // "http://host:port" (IPv6 in brackets); request paths are appended to it.
    QString base() const;
};
inline const QString DefaultServer = QStringLiteral("127.0.0.1:8711");
std::optional<ServerAddress> parseServerAddress(const QString& text);

// Windows-1252 bytes of the value, all but the unreserved characters as %HH (upper case).
QString encodeValue(const QString& value);

QString logonPath(const QString& nti, const QString& password, const QString& address);
// Which side asks for a look-up: the caller of a call being placed, or the callee of an offer.
enum class LookUpPage { Caller, Callee };
QString lookUpPath(bool placingCall, const QString& ownNti, const QString& password,
                   const QString& otherNti);
QString logoffPath(const QString& nti, const QString& password);
QString callEndPath(const QString& nti, const QString& password);
// Empty when more than kMaxNtisPerCheck NTIs are given: callers split the list.
QString addressBookCheckPath(const QStringList& ntis);
QString contactDetailsPath(const QString& nti);

QString tmailPage(const QString& nti);
QString newVersionPage();
QString messagesPage(const QString& nti);
QString signUpPage();
QString subscriberSearchPage();

// The body's lines; empty when the answer holds no ">" at all (no page to read).
std::optional<QStringList> cutAnswerLines(const QString& answer);

// The value of an answer line: the line without its four-character terminator; a line of four
// characters or fewer holds an empty value.
QString withoutTerminator(QStringView line);
// The server failed the request: its first line contains "error".
bool isServerError(const QStringList& lines);
// An NTI as the user types it: a whole decimal number (an optional sign, no blanks around it)
// that fits a signed 32-bit integer.
std::optional<qint32> toNti(QStringView text);

// What the directory says of a subscriber.
enum class Presence { UnknownNti, NotConnected, InCall, Connected };
// "N", "No", "EnCom" in any letter case, else Connected (the code is an address).
Presence presenceOf(QStringView code);

// Look-up line 0 without its label: everything up to and including the first colon goes,
// unless the line is exactly "ERREUR".
void stripLookUpLabel(QStringList& lines);
// The look-up result from lines that went through stripLookUpLabel: line 0 without its
// four-character terminator. No lines or "ERREUR" give "Err"; the codes "N", "No", "EnCom"
// and "Err" come back in this spelling whatever the letter case the server used.
QString lookUpResult(const QStringList& lines);
// Line 2 and line 1 without their terminators, a blank between; empty with fewer than 3 lines.
QString displayName(const QStringList& lines);

// A look-up's answer, typed. value keeps the spelling of lookUpResult ("Err" for a server
// failure or a refused identity), as the call state records it as the peer's address.
struct LookUpAnswer {
    bool serverError = false;
    Presence presence = Presence::UnknownNti;
    QString value;
    QString name;          // displayName of the lines
    bool hasName = false;  // the answer had name lines
};
// From the lines after stripLookUpLabel; answered false: the request failed.
LookUpAnswer readLookUp(bool answered, const QStringList& lines);

// An address-book check of count NTIs: the presence of each in order, as far as the answer
// goes (missing lines leave the rest unknown). Empty optional: the check failed as a whole.
std::optional<QList<Presence>> readAddressBookCheck(bool answered, const QStringList& lines,
                                                    qsizetype count);

struct ContactDetails {
    enum class Outcome { Found, UnknownNti, Malformed, ServerError };
    Outcome outcome = Outcome::ServerError;
    QString lastName;
    QString firstName;
    std::optional<QString> company;  // only when the answer has exactly three lines
};
ContactDetails readContactDetails(bool answered, const QStringList& lines);

// A log-on's answer. Notices are read only after the "Messages :" line and four lines in all.
struct LogonAnswer {
    enum class Outcome { Accepted, Refused, ServerError };
    Outcome outcome = Outcome::ServerError;
    bool messagesBlock = false;  // line 0 is "Messages :"
    bool hasNotices = false;     // the count line read as a number or "P..."
    int messageCount = 0;
    bool newVersion = false;
};
LogonAnswer readLogon(const QStringList& lines);

}  // namespace directory
