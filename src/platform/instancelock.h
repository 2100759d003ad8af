#pragma once
// The single-instance lock. Scoped to the settings folder, so two clients
// with two config folders (tests) run side by side.

#include <QLockFile>
#include <QString>
#include <memory>

class InstanceLock {
public:
    static constexpr const char* kName = "FQBIKT_AKVSVO_BH _CAPF_TCELBX";

    explicit InstanceLock(const QString& configDir);
    // False when another live process holds it. A lock left by a crashed
    // process is taken over.
    bool tryAcquire();

private:
    std::unique_ptr<QLockFile> m_lock;
};
