/*
 * Turns termination signals into a Qt signal through a process-wide pipe: the handler writes the
 * signal number as one byte, and a notifier on the read end drains it on the event loop.
 */
#include "platform/shutdownsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <csignal>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_count{0};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onShutdownSignal(int signalNumber) {
    // Only async-signal-safe calls here.
    if (g_count.fetch_add(1) > 0)
        _exit(128 + signalNumber);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(QObject* parent) : QObject(parent) {
    // An open pipe means another instance holds the handlers, so this one stays uninstalled.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ShutdownSignals::readPipe);
}

ShutdownSignals::~ShutdownSignals() {
    if (!m_notifier)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    // Reset so that a later instance can install the handlers again.
    g_count = 0;
}

void ShutdownSignals::readPipe() {
    unsigned char byte = 0;
    // The read end is non-blocking, so the loop stops once the pipe is empty.
    while (::read(g_pipe[0], &byte, 1) == 1)
        emit received(byte);
}
