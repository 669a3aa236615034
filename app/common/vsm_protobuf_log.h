// The protocol buffer library logs its own errors (a string field that is
// not valid UTF-8, a message that cannot be parsed or serialized) to stderr
// unless told otherwise. This routes them to vsm_log: errors at severity 1,
// warnings and information at severity 2.
#ifndef VSM_PROTOBUF_LOG_H_
#define VSM_PROTOBUF_LOG_H_

// Installs the handler once per process; later calls do nothing. Safe to
// call from several threads.
void vsm_route_protobuf_log();

#endif  // VSM_PROTOBUF_LOG_H_
