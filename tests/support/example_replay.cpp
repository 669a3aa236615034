/*
 * Reads an example exchange between two programs out of a text document and replays it against two
 * freshly started cores. readExample() takes the first ``` block after a heading line and turns
 * each line into an ExampleLine: a side, an operation and a text. It also checks the file lines
 * and the use of placeholders. replayExample() then sends '>' lines, matches '<' lines against
 * output, and repeats each '?' request until its '<' answer matches. It writes files for '+' lines
 * and checks them for '=' lines. A placeholder such as <id> is bound when an output line first
 * fills it and is substituted into every later line.
 */
#include "example_replay.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "core_process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Generous: a vault creation hashes its pass code, slowly under sanitizers.
constexpr std::chrono::seconds kLineTimeout(60);
// This is how long finish() listens for unexpected output after closing a program's input.
constexpr std::chrono::seconds kTrailingTimeout(10);

// A line cut into literal text and `<name>` placeholders.
struct Piece {
  bool placeholder = false;
  std::string text;  // the literal text, or the placeholder's name
};

// A name starts with a lowercase letter and goes on with lowercase letters, digits or '-', so text
// such as "<A>" or "< x>" stays literal.
bool nameStart(char c) { return c >= 'a' && c <= 'z'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

std::vector<Piece> piecesOf(const std::string& line) {
  std::vector<Piece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < line.size();) {
    // "id=<msg-id>!" gives the literal "id=", the placeholder "msg-id" and the literal "!". A '<'
    // whose name has no closing '>' stays literal text.
    if (line[i] == '<' && i + 1 < line.size() && nameStart(line[i + 1])) {
      std::size_t end = i + 1;
      while (end < line.size() && nameChar(line[end])) ++end;
      if (end < line.size() && line[end] == '>') {
        if (!literal.empty()) pieces.push_back({false, literal});
        literal.clear();
        pieces.push_back({true, line.substr(i + 1, end - i - 1)});
        i = end + 1;
        continue;
      }
    }
    literal += line[i++];
  }
  if (!literal.empty()) pieces.push_back({false, literal});
  return pieces;
}

// The line with every placeholder that has a text replaced by it; the
// others stay as they are written.
std::string substituted(const std::string& line, const std::map<std::string, std::string>& values) {
  std::string out;
  for (const Piece& piece : piecesOf(line)) {
    // Literal pieces are never looked up, so a literal that happens to equal a bound name is left
    // alone.
    const auto known = piece.placeholder ? values.find(piece.text) : values.end();
    if (known != values.end()) {
      out += known->second;
    } else {
      out += piece.placeholder ? "<" + piece.text + ">" : piece.text;
    }
  }
  return out;
}

// Whether `actual` is `pattern`, each new placeholder standing for a
// non-empty text without quote or backslash, up to the first place where
// the literal text that follows it fits. The new texts go into `values`
// only when the whole line matches.
bool matches(const std::string& pattern, const std::string& actual,
             std::map<std::string, std::string>& values) {
  // Substituting first turns every placeholder bound earlier into literal text that must appear
  // exactly; only new names remain placeholders here.
  const std::vector<Piece> pieces = piecesOf(substituted(pattern, values));
  std::map<std::string, std::string> found;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    if (!piece.placeholder) {
      if (actual.compare(pos, piece.text.size(), piece.text) != 0) return false;
      pos += piece.text.size();
      continue;
    }
    // A placeholder in the last piece takes the rest of the line.
    std::size_t end = actual.size();
    if (k + 1 < pieces.size()) {
      // readExample rules out two placeholders side by side.
      const std::string& next = pieces[k + 1].text;
      // With the pattern "id":"<x>"} and the line "id":"ab"}, pos is 6, the line must end with "},
      // end becomes 10 - 2 = 8 and x is bound to "ab".
      if (k + 2 == pieces.size()) {  // the line must end with it
        if (actual.size() < pos + 1 + next.size() ||
            actual.compare(actual.size() - next.size(), next.size(), next) != 0) {
          return false;
        }
        end = actual.size() - next.size();
      } else {
        // The search starts one past pos so the text is never empty; taking the first occurrence
        // gives the shortest text.
        end = actual.find(next, pos + 1);
        if (end == std::string::npos) return false;
      }
    }
    const std::string text = actual.substr(pos, end - pos);
    // Leaving out quotes and backslashes keeps a placeholder inside a single JSON string value.
    if (text.empty() || text.find_first_of("\"\\") != std::string::npos) return false;
    const auto [it, added] = found.emplace(piece.text, text);
    // A new name used twice in one line must stand for the same text both times.
    if (!added && it->second != text) return false;
    pos = end;
  }
  // Literal text that matched while some of the line remained unmatched leaves pos short of the
  // end, and the line fails.
  if (pos != actual.size()) return false;
  // insert never overwrites, and only names new to this line are in `found`.
  values.insert(found.begin(), found.end());
  return true;
}

std::string shortened(const std::string& line) {
  constexpr std::size_t kShown = 400;
  if (line.size() <= kShown) return line;
  return line.substr(0, kShown) + "... (" + std::to_string(line.size()) + " bytes)";
}

// "path: text" of a "+" or "=" line.
bool splitFileLine(const std::string& text, std::string& path, std::string& rest) {
  const std::size_t colon = text.find(": ");
  // A colon at position 0 would mean an empty path, which is rejected.
  if (colon == std::string::npos || colon == 0) return false;
  path = text.substr(0, colon);
  rest = text.substr(colon + 2);
  return true;
}

// A path that stays inside the program's folder.
bool insideFolder(const std::string& path) {
  const fs::path p(path);
  if (p.empty() || p.is_absolute()) return false;
  // Any ".." component is refused, even one such as "a/../b" that would end up inside the folder.
  for (const fs::path& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// For "+" lines that copy: the other side and its path.
bool splitCopy(const std::string& rest, char& from, std::string& path) {
  const std::string kCopy = "copy of ";
  // The shortest accepted rest is "copy of A x": the side letter, a space and at least one
  // character of path.
  if (rest.compare(0, kCopy.size(), kCopy) != 0 || rest.size() < kCopy.size() + 3) return false;
  from = rest[kCopy.size()];
  path = rest.substr(kCopy.size() + 2);
  return (from == 'A' || from == 'B') && rest[kCopy.size() + 1] == ' ';
}

std::string checkFileLine(const ExampleLine& line) {
  std::string path, rest, copied;
  char from = 'A';
  if (!splitFileLine(line.text, path, rest)) return "expected \"path: text\"";
  if (!insideFolder(path)) return "the path must be relative and stay in the folder";
  // A '+' text that begins "copy " must be a well-formed copy, so a plain file cannot hold text
  // starting that way.
  if (line.op == '+' && rest.compare(0, 5, "copy ") == 0) {
    if (!splitCopy(rest, from, copied)) return "expected \"copy of A path\" or \"copy of B path\"";
    if (!insideFolder(copied)) return "the copied path must be relative and stay in the folder";
  }
  return "";
}

std::string lineName(const std::string& documentName, const ExampleLine& line) {
  return documentName + " line " + std::to_string(line.number) + " (" + line.side + line.op + ")";
}

// Placeholders get their text in a line a program writes, before any other
// line uses them; two side by side could not be told apart.
std::string checkPlaceholders(const std::vector<ExampleLine>& lines,
                              const std::string& documentName) {
  std::set<std::string> known;
  for (const ExampleLine& line : lines) {
    const std::vector<Piece> pieces = piecesOf(line.text);
    std::set<std::string> fresh;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      // New names join `known` only after the whole line, so the same new name may appear twice in
      // one '<' line.
      if (!pieces[k].placeholder || known.count(pieces[k].text) != 0) continue;
      // Only program output ('<' lines) can introduce a name; '>', '?', '+' and '=' lines must use
      // names already bound.
      if (line.op != '<') {
        return lineName(documentName, line) + ": <" + pieces[k].text +
               "> is used before a program wrote it";
      }
      // matches() takes the piece after a placeholder as the literal that ends it, so that piece
      // must be literal.
      if (k + 1 < pieces.size() && pieces[k + 1].placeholder) {
        return lineName(documentName, line) + ": <" + pieces[k].text +
               "> needs literal text after it";
      }
      fresh.insert(pieces[k].text);
    }
    known.insert(fresh.begin(), fresh.end());
  }
  return "";
}

struct Program {
  // Members are initialised in declaration order, so dir is built before core reads dir.path();
  // dir must stay declared before core.
  explicit Program(const char* name) : who(name), core(std::make_unique<CoreProcess>(dir.path())) {}
  const char* who;
  ScratchDir dir{false};
  std::unique_ptr<CoreProcess> core;
};

// This is the same test CoreProcess::call() applies, without the seqNo check.
bool isResponse(const std::string& line) {
  return line.find("\"message_type\"") == std::string::npos &&
         (line.find("\"result\"") != std::string::npos ||
          line.find("\"error\"") != std::string::npos);
}

class Replay {
 public:
  explicit Replay(const std::string& documentName) : documentName_(documentName) {}

  std::string run(const std::vector<ExampleLine>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string failure;
      switch (lines[i].op) {
        case '>':
          // A '>' line is only sent; whatever output it causes is matched by the '<' lines that
          // follow.
          program(lines[i].side).core->send(substituted(lines[i].text, values_));
          break;
        case '<':
          failure = expect(lines[i]);
          break;
        case '?':
          // readExample() guarantees that a '?' line is followed by a '<' line of the same side.
          failure = askUntil(lines[i], lines[i + 1]);
          ++i;  // the answer is taken
          break;
        case '+':
          failure = putFile(lines[i]);
          break;
        case '=':
          failure = checkFile(lines[i]);
          break;
      }
      // The first failure ends the replay; destroying Replay closes both programs.
      if (!failure.empty()) return lineName(documentName_, lines[i]) + ": " + failure;
    }
    return finish();
  }

 private:
  // Any side other than 'A' maps to B; readExample() admits only A and B.
  Program& program(char side) { return side == 'A' ? a_ : b_; }

  std::string wrote(const Program& p, const std::string& line) const {
    return std::string(p.who) + " wrote\n  " + shortened(line);
  }

  std::string expect(const ExampleLine& line) {
    Program& p = program(line.side);
    // Exactly the next output line is read, with nothing skipped, so the example must list every
    // line a program writes, in order.
    const std::optional<std::string> got = p.core->readLine(kLineTimeout);
    const std::string expected = substituted(line.text, values_);
    if (!got) return std::string(p.who) + " wrote nothing; expected\n  " + expected;
    // The raw text is passed because matches() does its own substitution, and it binds new names
    // only on a whole match.
    if (!matches(line.text, *got, values_)) {
      return "expected\n  " + shortened(expected) + "\nbut " + wrote(p, *got);
    }
    return "";
  }

  std::string askUntil(const ExampleLine& request, const ExampleLine& answer) {
    Program& p = program(request.side);
    const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
    for (;;) {
      // The request is sent again on every round, with the values bound so far.
      p.core->send(substituted(request.text, values_));
      const std::optional<std::string> got = p.core->readLine(kLineTimeout);
      if (!got) return std::string(p.who) + " did not answer";
      if (matches(answer.text, *got, values_)) return "";
      // Only responses are retried; any other line, such as a notification, ends the replay with a
      // failure.
      if (!isResponse(*got)) return "while asking, " + wrote(p, *got);
      // The deadline is checked only after a full round, and each readLine() can wait up to
      // kLineTimeout on its own.
      if (std::chrono::steady_clock::now() > deadline) {
        return "still no answer\n  " + substituted(answer.text, values_) + "\nafter " +
               std::to_string(kLineTimeout.count()) + " s: the last answer was\n  " + *got;
      }
    }
  }

  std::string putFile(const ExampleLine& line) {
    std::string path, rest, copied;
    char from = 'A';
    // readExample() already checked the form; substitution happens afterwards, so bound texts can
    // appear in the path.
    splitFileLine(substituted(line.text, values_), path, rest);
    const fs::path target = program(line.side).dir.path() / path;
    if (!splitCopy(rest, from, copied)) {
      // Any rest that is not a copy is the file's text.
      writeFile(target, rest);
      return "";
    }
    const fs::path source = program(from).dir.path() / copied;
    std::error_code ec;
    // A failure to create the folders is not reported by itself; copy_file then fails, and that
    // failure is returned.
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(source, target, ec);
    return ec ? "cannot copy " + copied + ": " + ec.message() : "";
  }

  std::string checkFile(const ExampleLine& line) {
    std::string path, text;
    splitFileLine(substituted(line.text, values_), path, text);
    const fs::path file = program(line.side).dir.path() / path;
    if (!fs::exists(file)) return path + " does not exist";
    const std::string held = readFile(file);
    // The file must hold exactly the line's text, nothing more.
    return held == text ? "" : path + " holds\n  " + shortened(held);
  }

  // Both programs, their input closed, write nothing more and exit with 0.
  std::string finish() {
    for (Program* p : {&a_, &b_}) {
      // Closing input tells the program to end; any line read within kTrailingTimeout fails the
      // example.
      p->core->closeInput();
      if (const std::optional<std::string> extra = p->core->readLine(kTrailingTimeout)) {
        return documentName_ + ": after the last line of the example, " + wrote(*p, *extra);
      }
      // wait() uses its default limit and gives -1 when the program did not end normally in time.
      const int status = p->core->wait();
      if (status != 0) {
        return documentName_ + ": " + p->who + " ended with status " + std::to_string(status);
      }
    }
    return "";
  }

  std::string documentName_;
  // Both programs start when Replay is built, each in a scratch folder of its own.
  Program a_{"A's program"};
  Program b_{"B's program"};
  // A single map serves both sides, so text that A wrote can be expected in B's lines.
  std::map<std::string, std::string> values_;
};

}  // namespace

std::string readExample(const std::string& document, const std::string& documentName,
                        const std::string& heading, std::vector<ExampleLine>& lines) {
  lines.clear();
  std::istringstream in(document);
  std::string text;
  int number = 0;
  // The stages are: find the heading, then the opening fence, then read lines until the closing
  // fence.
  enum class Stage { kHeading, kFence, kBlock, kDone } stage = Stage::kHeading;
  while (stage != Stage::kDone && std::getline(in, text)) {
    ++number;
    // Any line beginning with ``` counts as a fence, including one such as "```text".
    const bool fence = text.compare(0, 3, "```") == 0;
    if (stage == Stage::kHeading) {
      // The heading only needs to be a prefix, and the first line that begins with it is used.
      if (text.compare(0, heading.size(), heading) == 0) stage = Stage::kFence;
      continue;
    }
    if (stage == Stage::kFence) {
      if (fence) stage = Stage::kBlock;
      continue;
    }
    if (fence) {
      stage = Stage::kDone;
      continue;
    }
    // Blank lines and lines starting with '#' inside the block are skipped.
    if (text.empty() || text[0] == '#') continue;
    ExampleLine line;
    line.number = number;
    line.side = text[0];
    // A one-character line gets '\0' as its operation, which is not in "><?+=", so it is rejected.
    // The length test comes first, so text[2] is only read when the line is long enough.
    line.op = text.size() > 1 ? text[1] : '\0';
    if (text.size() < 4 || (line.side != 'A' && line.side != 'B') ||
        std::string("><?+=").find(line.op) == std::string::npos || text[2] != ' ') {
      return documentName + " line " + std::to_string(number) + ": cannot read \"" +
             shortened(text) + "\": a line begins with A or B, then >, <, ?, + or =, then a space";
    }
    // The text starts after the side, the operation and the space, so "A> x" gives "x".
    line.text = text.substr(3);
    if (line.op == '+' || line.op == '=') {
      const std::string wrong = checkFileLine(line);
      if (!wrong.empty()) return lineName(documentName, line) + ": " + wrong;
    }
    lines.push_back(line);
  }
  if (stage == Stage::kHeading) return documentName + ": no line begins with \"" + heading + "\"";
  if (stage != Stage::kDone) return documentName + ": no closed ``` block after \"" + heading + "\"";
  if (lines.empty()) return documentName + ": the example after \"" + heading + "\" is empty";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].op != '?') continue;
    // A '?' needs its answer right after it, because askUntil() consumes both lines together.
    if (i + 1 == lines.size() || lines[i + 1].op != '<' || lines[i + 1].side != lines[i].side) {
      return lineName(documentName, lines[i]) + ": the next line must be its answer, a line " +
             lines[i].side + "<";
    }
  }
  return checkPlaceholders(lines, documentName);
}

std::string replayExample(const std::vector<ExampleLine>& lines, const std::string& documentName) {
  // Every replay builds its own Replay, which means fresh programs and no bound values.
  return Replay(documentName).run(lines);
}
