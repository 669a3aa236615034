/*
 * Guards the invariants the fuzz targets check beyond crashes: silence on stderr, the shape of
 * each output line, and private file modes. vsmFuzzQuietBegin and vsmFuzzQuietEnd bracket each
 * entry point. Between them, fd 2 points at a capture file in the scratch folder, and the run
 * fails if that file holds any byte. Before printing, report switches back to the real stderr so
 * that failure messages are not captured. vsmFuzzWatchOutput installs vsmFuzzCheckLine as the
 * output sink, which checks each line's framing, its UTF-8 and its JSON-RPC shape.
 */
#include "fuzz_checks.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_sandbox.h"
#include "vsm_eventlog.h"
#include "vsm_json.h"
#include "vsm_stdout.h"

namespace {

constexpr const char* kCaptureFile = "stderr-capture";

int g_realStderr = -1;  // a copy of the real stderr, once the capture is set up
// The capture file is opened once and never truncated again. It stays empty between runs because
// any byte in it ends the process in vsmFuzzQuietEnd, so reading from offset 0 sees only the
// current run.
int g_capture = -1;
bool g_capturing = false;

// Returns early when not capturing, so report can call it on any path. The flush pushes stdio's
// buffered bytes into the capture before fd 2 is restored, so they count against the entry point.
void quietEnd() {
  if (!g_capturing) return;
  std::fflush(stderr);
  ::dup2(g_realStderr, STDERR_FILENO);
  g_capturing = false;
}

void report(const char* what, const char* fmt, va_list args) {
  quietEnd();
  std::fprintf(stderr, "%s: ", what);
  std::vfprintf(stderr, fmt, args);
  std::fprintf(stderr, "\n");
}

// The real stderr, for the harness's own lines.
int realStderr() { return g_realStderr >= 0 ? g_realStderr : STDERR_FILENO; }

}  // namespace

void vsmFuzzQuietBegin() {
  if (g_capture < 0) {
    const std::string folder = vsmFuzzScratch().empty() ? "." : vsmFuzzScratch();
    g_capture = ::open((folder + "/" + kCaptureFile).c_str(),
                       O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    g_realStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_capture < 0 || g_realStderr < 0) vsmFuzzSetupFailed("cannot capture stderr");
    // Sanitizer reports go to the saved duplicate, so they still show while fd 2 points at the
    // capture.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_realStderr)));
  }
  // Flushing first keeps text buffered before this call out of the capture.
  std::fflush(stderr);
  ::dup2(g_capture, STDERR_FILENO);
  g_capturing = true;
}

void vsmFuzzQuietEnd(const char* entry) {
  quietEnd();
  struct stat st {};
  if (::fstat(g_capture, &st) != 0 || st.st_size == 0) return;
  // At most 2000 bytes are shown. A failed pread leaves the text empty, but the failure still
  // stands.
  std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, 2000)), '\0');
  const ssize_t n = ::pread(g_capture, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  vsmFuzzFail("%s wrote to stderr:\n%s", entry, text.c_str());
}

void vsmFuzzFail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  report("fuzz invariant broken", fmt, args);
  va_end(args);
  std::abort();
}

void vsmFuzzSetupFailed(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  report("fuzz set-up failed", fmt, args);
  va_end(args);
  std::exit(1);
}

void vsmFuzzWatchOutput() {
  vsm_set_line_sink(vsmFuzzCheckLine);
  vsm_set_eventlog_sink([](int, const std::string&) {});
  if (std::getenv("VSM_FUZZ_LOG") != nullptr) {
    // Writes straight to the saved descriptor and bypasses the capture, so logging turned on by
    // VSM_FUZZ_LOG never trips vsmFuzzQuietEnd. Write errors are ignored.
    vsm_set_debug_sink([](const std::string& text) {
      if (::write(realStderr(), text.data(), text.size()) < 0) return;
    });
  }
}

namespace {

bool isUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    unsigned int code = 0;
    // ASCII passes alone. Leads 0x80 to 0xC1 and 0xF5 and above fall to the final branch and fail,
    // since 0xC0 and 0xC1 could only start overlong two-byte forms.
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra. For example, a lone "\xC3" at the end gives 0
    // + 1 >= 1 and is rejected.
    if (i + extra >= text.size()) return false;  // cut short
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      // For example, E0 80 80 decodes to 0 (below 0x800), ED A0 80 to 0xD800 and F4 90 80 80 to
      // 0x110000, and each of them fails.
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool isInteger(const cJSON* item) {
  // cJSON keeps a truncated int in valueint. So 2.5 (valueint 2) fails, and so do values beyond
  // int's range, where valueint saturates.
  return cJSON_IsNumber(item) && item->valuedouble == static_cast<double>(item->valueint);
}

bool isResponseOrNotification(const cJSON* line) {
  const cJSON* jsonrpc = cJSON_GetObjectItemCaseSensitive(line, "jsonrpc");
  if (!cJSON_IsString(jsonrpc) || std::string(jsonrpc->valuestring) != "2.0") return false;
  if (!isInteger(cJSON_GetObjectItemCaseSensitive(line, "seqNo"))) return false;
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(line, "result");
  // A present "result" decides alone and must be text. "error" is tried only without a result, and
  // the notification fields only without both.
  if (result != nullptr) return cJSON_IsString(result);
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(line, "error");
  if (error != nullptr) {
    return isInteger(cJSON_GetObjectItemCaseSensitive(error, "code")) &&
           cJSON_IsString(cJSON_GetObjectItemCaseSensitive(error, "message"));
  }
  const cJSON* pdu = cJSON_GetObjectItemCaseSensitive(line, "pdu");
  if (!isInteger(cJSON_GetObjectItemCaseSensitive(line, "message_type")) ||
      !isInteger(cJSON_GetObjectItemCaseSensitive(line, "chatId")) || !cJSON_IsArray(pdu)) {
    return false;
  }
  const cJSON* byte = nullptr;
  cJSON_ArrayForEach(byte, pdu) {
    if (!isInteger(byte) || byte->valueint < 0 || byte->valueint > 255) return false;
  }
  return true;
}

}  // namespace

bool vsmFuzzIsPrivate(mode_t mode) {
  // The mask 07777 keeps the setuid, setgid and sticky bits, so 04600 is not private. Kinds other
  // than regular files and folders never are.
  const mode_t permissions = mode & 07777;
  return S_ISREG(mode) ? permissions == 0600 : S_ISDIR(mode) && permissions == 0700;
}

void vsmFuzzCheckLine(const std::string& line) {
  const std::string shown = line.substr(0, 300);
  if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos) {
    vsmFuzzFail("an output line holds a line break or NUL: %s", shown.c_str());
  }
  if (!isUtf8(line)) vsmFuzzFail("an output line is not UTF-8: %s", shown.c_str());
  const char* end = nullptr;
  // Requiring null termination rejects text after the JSON value, such as "{}{}".
  JsonDoc doc(cJSON_ParseWithOpts(line.c_str(), &end, true));
  if (!doc || !cJSON_IsObject(doc.get()) || !isResponseOrNotification(doc.get())) {
    vsmFuzzFail("an output line is no response or notification: %s", shown.c_str());
  }
}
