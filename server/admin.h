#pragma once
// The operator's commands of brivox-directory, run against --db:
//   add-subscriber NTI PASSWORD LAST FIRST COMPANY
//   add-service-echo PASSWORD [NTI]     the echo-test subscriber (brivox-echo)
//   set-password NTI PASSWORD
//   set-max-calls NTI N                 a service taking N calls at once (0: anyone)
//   set-latest-version VERSION [NOTES]
//   list
// Each returns the process exit code: 0 on success, 1 with a message on err.

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace directory {

// The echo-test subscriber's NTI unless the operator picks another; below
// the first NTI that sign-up hands out.
inline constexpr qint32 kServiceEchoNti = 1000;
// Calls the echo-test subscriber takes at once, as brivox-echo's --max-calls.
inline constexpr int kServiceEchoCalls = 50;

int runAdminCommand(const QString& dbSpec, const QStringList& args, QTextStream& out,
                    QTextStream& err, int pbkdf2Iterations);
bool isAdminCommand(const QString& name);

}  // namespace directory
