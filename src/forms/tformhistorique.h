#pragma once
// The call log window: one row per call attempt, kept in "historique.dat".

#include "core/calllog.h"
#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"

class CallLogModel;
class QTreeView;

class TFormHistorique : public TPersistentForm {
    Q_OBJECT
public:
    explicit TFormHistorique(const ClientContext& context, QWidget* parent = nullptr);

    // Appends an entry (texts cut to their fields), saves the file and adds
    // its row. A failed save is reported; the entry stays in the list and is
    // written by the next save.
    void AddCallLogEntry(bool outgoing, const QString& resultText, const QDateTime& when,
                         const QString& interlocutor, qint32 durationSeconds, qint32 volumeKo);
    void PurgerClick();
    const QList<CallLogRecord>& CallLogEntries() const { return m_entries; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void LoadCallLog();
    bool SaveCallLog();

    ClientContext m_ctx;
    CallLogFile m_file;
    QList<CallLogRecord> m_entries;
    CallLogModel* m_rows;
    QTreeView* ListView1;
};
