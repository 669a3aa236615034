// Request lines as a chat client writes them.
#ifndef VSM_TESTS_REQUEST_LINES_H_
#define VSM_TESTS_REQUEST_LINES_H_

#include <string>

// {"jsonrpc":"2.0","method":method,"params":params,"seqno":seqno}; params
// is JSON text.
std::string requestLine(const std::string& method, const std::string& params, int seqno);

// text as a JSON string, quotes and escapes included.
std::string jsonQuoted(const std::string& text);

#endif  // VSM_TESTS_REQUEST_LINES_H_
