// The console behind slot 3: the report's last line, and on a terminal one
// progress line overwritten in place. It calls nothing of the program but
// the C library: on DOS it runs in the library segment.
#include <cstdarg>
#include <cstring>

#include "base/output.h"
#include "base/run.h"

bool g_ConsoleIsTerminal;

namespace {

// A message is formatted here whole; a longer one (a help screen) goes out
// as it is and leaves the report's line as it was.
constexpr int CONSOLE_PIECE = 256;
char s_Partial[RUN_LINE_SIZE];
uint8_t s_PartialLength;
int s_Shown;  // the width of the progress line on a terminal's screen

// Keeps the last whole line for the report; true when the text ends one.
bool keep_lines(const char* text) {
    bool ended = false;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        if (c == '\n') {
            ended = true;
            if (s_PartialLength != 0 && !g_Run.closing) {
                memcpy(g_Run.line, s_Partial, s_PartialLength);
                g_Run.line[s_PartialLength] = '\0';
            }
        }
        if (c == '\n' || c == '\r')
            s_PartialLength = 0;
        else if (s_PartialLength + 1 < RUN_LINE_SIZE)
            s_Partial[s_PartialLength++] = c;
    }
    return ended;
}

}  // namespace

int console_print(const char* format, ...) {
    char text[CONSOLE_PIECE];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0) return n;
    if (n >= CONSOLE_PIECE) {
        console_finish();
        s_PartialLength = 0;
        va_start(args, format);
        const int written = vfprintf(stdout, format, args);
        va_end(args);
        return written;
    }
    const bool ended = keep_lines(text);
    if (g_ConsoleIsTerminal) {
        // A message that begins with a line end keeps the progress line
        // above it; any other clears it, and a progress line covers it.
        const bool progress = text[n - 1] == '\r' && !ended;
        if (s_Shown != 0 && !progress && text[0] != '\n') fprintf(stdout, "\r%*s\r", s_Shown, "");
        if (progress) {
            const int width = n - 1;
            fprintf(stdout, "%.*s%*s\r", width, text, s_Shown > width ? s_Shown - width : 0, "");
            s_Shown = width;
            return n;
        }
        s_Shown = 0;
    }
    fwrite(text, 1, size_t(n), stdout);
    return n;
}

void console_note(const char* text) { keep_lines(text); }

void console_finish() {
    if (s_Shown == 0) return;
    fputc('\n', stdout);
    s_Shown = 0;
}
