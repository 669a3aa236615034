// Reads a worked example of the line protocol out of a document and replays
// it against two running programs, "A" and "B", each in a scratch folder of
// its own. The notation is the one README.md explains under "Worked
// example":
//
//   A> line            the client writes the line to A's program
//   A< line            A's program writes the line
//   A? line            the client sends the request again until A's
//                      program answers with the A< line that follows
//   A+ path: text      the client writes a file (text, no line break) into
//                      A's folder
//   A+ path: copy of B path
//                      ... a copy of one of B's files
//   A= path: text      the file in A's folder holds exactly the text
//   # ...              a comment
//
// `<name>` in a line a program writes matches a part that differs from run
// to run (no quote, no backslash); its first appearance gives the name its
// text, and every later appearance, in any line, stands for that text.
#ifndef VSM_TESTS_EXAMPLE_REPLAY_H_
#define VSM_TESTS_EXAMPLE_REPLAY_H_

#include <string>
#include <vector>

struct ExampleLine {
  int number = 0;    // line number in the document
  char side = 'A';   // 'A' or 'B'
  char op = '>';     // '>', '<', '?', '+' or '='
  std::string text;  // what follows "A> "
};

// The lines of the first fenced block after the first line that begins
// with `heading`, read and checked. Empty on success; otherwise what is
// wrong, naming `documentName` and the line.
std::string readExample(const std::string& document, const std::string& documentName,
                        const std::string& heading, std::vector<ExampleLine>& lines);

// Replays lines read by readExample. Empty when every line held and both
// programs, their input closed, wrote nothing more and exited with status 0;
// otherwise what broke, naming `documentName` and the line.
std::string replayExample(const std::vector<ExampleLine>& lines, const std::string& documentName);

#endif  // VSM_TESTS_EXAMPLE_REPLAY_H_
