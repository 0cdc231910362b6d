// Report lines, the error log file, process ends and fatal signals.
#include "general/Report.h"

#include "general/GeneralMessages.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

const char* MessProgram = "";
const char MessSevChars[8] = {'S', 'I', 'W', 'E', 'F', 'F', 'A', 'Q'};
const char* errorLogFile = nullptr;
bool GenCore = true;
void (*connection_shutdown)() = nullptr;

namespace {

// The error log stream, its descriptor for the signal handler, and whether
// opening it failed (then it is never tried again).
std::FILE* errorLogStream = nullptr;
volatile sig_atomic_t errorLogDescriptor = -1;
bool errorLogOpenFailed = false;

char severityLetter(int severity) {
    if (severity >= 0 && severity < static_cast<int>(sizeof MessSevChars)) return MessSevChars[severity];
    if (severity == SEV_SIGNAL) return 'F';
    return '?';
}

// Signal names, made before any handler can run so that the handler only
// reads them: the system's description for 1 to 64, "#<n>" where it has none
// and for 65 to 999; numbers from 1000 on are "unknown".
class SignalNames {
public:
    SignalNames() {
        for (int n = 0; n < kNamed; ++n) {
            const char* description = (n >= 1 && n <= 64) ? strsignal(n) : nullptr;
            if (description && *description)
                std::snprintf(names_[n], kSize, "%s", description);
            else
                std::snprintf(names_[n], kSize, "#%d", n);
        }
    }
    const char* of(int signal) const {
        if (signal < 0 || signal >= kNamed) return "unknown";
        return names_[signal];
    }

private:
    static constexpr int kNamed = 1000;
    static constexpr int kSize = 64;
    char names_[kNamed][kSize];
};

const SignalNames signalNames;

// A line put together in signal context without the formatting library.
class SignalLine {
public:
    void append(const char* text) {
        while (*text) append(*text++);
    }
    // The last byte is kept for the line's end, so a cut line still ends.
    void append(char c) {
        if (length_ < sizeof text_ - 1) text_[length_++] = c;
    }
    void endLine() { text_[length_++] = '\n'; }
    // Appends a catalogue format whose one conversion is "%s".
    void appendFormat(const char* format, const char* argument) {
        for (; *format; ++format) {
            if (format[0] == '%' && format[1] == 's') {
                append(argument);
                ++format;
            } else {
                append(*format);
            }
        }
    }
    // One write(2) of the whole line, repeated only for what is left over.
    void writeTo(int fd) const {
        size_t done = 0;
        while (done < length_) {
            ssize_t put = ::write(fd, text_ + done, length_ - done);
            if (put > 0) done += static_cast<size_t>(put);
            else if (put < 0 && errno == EINTR) continue;
            else break;
        }
    }

private:
    char text_[1024];
    size_t length_ = 0;
};

int reportDescriptor() {
    int fd = errorLogDescriptor;
    return fd >= 0 ? fd : STDERR_FILENO;
}

void installHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

bool errorCheckLog(const char* text) {
    if (!errorLogFile || errorLogOpenFailed) return false;
    if (!errorLogStream) {
        errorLogStream = std::fopen(errorLogFile, "w");
        if (!errorLogStream) {
            errorLogOpenFailed = true;
            return false;
        }
        errorLogDescriptor = fileno(errorLogStream);
    }
    if (text && *text) {
        std::fputs(text, errorLogStream);
        std::fflush(errorLogStream);
    }
    return true;
}

void Mess_Init(const char* programName) {
    MessProgram = programName ? programName : "";
    for (int signal : {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGSEGV, SIGBUS, SIGHUP}) installHandler(signal, SigHandle);
    installHandler(SIGPIPE, SIG_IGN);
    installHandler(SIGABRT, GenCore ? SIG_DFL : SigHandle);
}

void Mess_ReportNLS(void* context, int severity, const char* format, const char* sourceFile, int line, ...) {
    va_list arguments;
    va_start(arguments, line);
    Mess_vReport(context, severity, format, sourceFile, line, nullptr, arguments);
    va_end(arguments);
}

void Mess_vReport(void*, int severity, const char* format, const char*, int, const char* prefix,
                  va_list arguments) {
    std::FILE* stream = errorCheckLog(nullptr) ? errorLogStream : stderr;
    std::fprintf(stream, "-%c- %s: ", severityLetter(severity), MessProgram);
    // The prefix is written as it stands: as a format it would read arguments
    // that were never passed.
    if (prefix) std::fputs(prefix, stream);
    if (severity == SEV_INTERNAL)
        std::fputs(Internal_InternalErrorPleaseSubmitAProblemReport_Mess_EN_PRIVATE, stream);
    else if (format)
        std::vfprintf(stream, format, arguments);
    std::fputc('\n', stream);
    std::fflush(stream);

    switch (severity) {
    case SEV_FATAL: Fail(2, false);
    case SEV_INTERNAL: Fail(3, false);
    case SEV_SIGNAL: Fail(2, true);
    default: return;
    }
}

void Fail(ReturnCode status, bool core) { Die(status, core); }

void Die(ReturnCode status, bool core) {
    // Taken off before the call, so a hook that itself reports a fatal
    // failure cannot loop back here.
    if (void (*hook)() = connection_shutdown) {
        connection_shutdown = nullptr;
        hook();
    }
    if (core) std::abort();
    std::exit(status);
}

void SigHandle(int signal) {
    const int savedErrno = errno;
    SignalLine line;
    if (signal == SIGHUP) {
        line.append(Info_GotSIGHUP_Mess_EN_PRIVATE);
        line.writeTo(reportDescriptor());
        errno = savedErrno;
        return;
    }
    line.append("-");
    line.append(severityLetter(SEV_SIGNAL));
    line.append("- ");
    line.append(MessProgram);
    line.append(": ");
    line.appendFormat(Fatal_CaughtUNIXSignal__s_Mess_EN_PRIVATE, signalNames.of(signal));
    line.endLine();
    line.writeTo(reportDescriptor());
    // The abort must end the process even when SIGABRT is routed here.
    installHandler(SIGABRT, SIG_DFL);
    std::abort();
}

void Mess_Reset() {
    if (errorLogStream) std::fclose(errorLogStream);
    errorLogStream = nullptr;
    errorLogDescriptor = -1;
    errorLogOpenFailed = false;
    errorLogFile = nullptr;
    MessProgram = "";
}
