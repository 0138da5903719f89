// What the command writes: the usage text, buffered as a console or a file
// wants it, and the reports on standard error.
#include "output.h"

#include <cstring>

#include "names.h"
#include "system.h"

namespace {

const char usage_line_1[] = "Usage: minicase filename\r\n";
const char usage_line_2[] = "  filename - filename to rename in lower case\r\n";

const std::size_t output_buffer_size = 128;

// Standard output as the usage path sees it: opened at the first write,
// buffered, and holding the first error it met.
struct OutputStream {
    Stream stream;
    bool opened;
    bool open_failed;
    bool is_console;
    int error;
    std::size_t used;
    char buffer[output_buffer_size];
};

void write_text(OutputStream* out, const char* text, std::size_t length);
void flush(OutputStream* out);
void report_write_failure(const OutputStream& out);

}  // namespace

bool print_usage() {
    OutputStream out = {};
    out.stream = Stream::output;
    // Each line is checked before the next is written, so a line never
    // follows one that failed.
    write_text(&out, usage_line_1, sizeof usage_line_1 - 1);
    if (out.error == 0)
        write_text(&out, usage_line_2, sizeof usage_line_2 - 1);
    // Text held back for a file or a pipe is written now, and a failure here
    // is as fatal as any other: the caller must not take it for success.
    if (out.error == 0)
        flush(&out);
    if (out.error == 0)
        return true;
    report_write_failure(out);
    return false;
}

namespace {

void write_text(OutputStream* out, const char* text, std::size_t length) {
    if (out->error != 0)
        return;
    if (!out->opened) {
        out->opened = true;
        out->error = system_open_stream(out->stream, &out->is_console);
        out->open_failed = out->error != 0;
        if (out->open_failed)
            return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        out->buffer[out->used++] = text[i];
        if (out->used == output_buffer_size)
            flush(out);
        if (out->error != 0)
            return;
    }
    // A console shows each line as soon as it is complete; a file or a pipe
    // gets the text in one piece when the command ends.
    if (out->is_console && length > 0 && text[length - 1] == '\n')
        flush(out);
}

void flush(OutputStream* out) {
    if (out->used == 0 || out->error != 0)
        return;
    out->error = system_write(out->stream, out->buffer, out->used);
    out->used = 0;
}

// The report of a failed write to standard output: these, with the reason
// after the start and the error's number after the second.
const char report_write_failed_start[] = "minicase: cannot write to standard output: ";
const char report_write_failed_number[] = " (error ";
const char report_write_failed_end[] = ")\r\n";

void report_write_failure(const OutputStream& out) {
    char reason[256] = "standard output is not open";
    if (!out.open_failed)
        system_error_text(out.error, reason, sizeof reason);
    // Room for the longest reason the system may give, and any number.
    char report[sizeof reason + 80];
    char* at = append_text(report, report_write_failed_start);
    at = append_text(at, reason);
    at = append_text(at, report_write_failed_number);
    if (out.error < 0)
        at = append_text(at, "-");
    unsigned long long magnitude = out.error < 0 ? 0ULL - static_cast<unsigned long long>(out.error)
                                                 : static_cast<unsigned long long>(out.error);
    at = append_number(at, magnitude, 10, 1);
    (void)append_text(at, report_write_failed_end);
    write_report(report);
}

}  // namespace

void report_out_of_memory() {
    // The report is a constant: running out of memory must not need more.
    write_report("minicase: out of memory\r\n");
}

void write_report(const char* report) {
    bool is_console = false;
    if (system_open_stream(Stream::error, &is_console) != 0)
        return;
    // Nothing is left to tell a failure to write the report to.
    (void)system_write(Stream::error, report, std::strlen(report));
}
