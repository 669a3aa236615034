/*
 * Sends the protocol buffer library's log messages to VSM_LOG instead of stderr.
 */
#include "vsm_protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "vsm_logging.h"

namespace {

void protobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  // LOGLEVEL_FATAL ranks above ERROR, so it is also logged at severity 1.
  const int severity = level >= google::protobuf::LOGLEVEL_ERROR ? 1 : 2;
  VSM_LOG(severity, "Protocol buffer library: %s (%s:%d)", message.c_str(),
          filename ? filename : "?", line);
}

}  // namespace

void vsm_route_protobuf_log() {
  static std::once_flag installed;
  std::call_once(installed, [] { google::protobuf::SetLogHandler(protobufLogHandler); });
}
