// Names cut short to fit a file name: the tail stays whole and the stem
// loses only whole UTF-8 characters.
#include <gtest/gtest.h>

#include <string>

#include "vsm_file_names.h"
#include "vsm_si.h"

namespace {

std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FileNames, StemIsCutOnlyAsFarAsNeededAndNeverInsideACharacter) {
  struct Case {
    const char* what;
    std::string stem;
    std::string tail;
    std::string fitted;
  } cases[] = {
      {"fits as it is", "report", " (2).txt", "report (2).txt"},
      {"fits exactly", std::string(247, 'a'), " (2).txt", std::string(247, 'a') + " (2).txt"},
      {"ASCII", std::string(251, 'a'), " (2).txt", std::string(247, 'a') + " (2).txt"},
      // 247 bytes of room: the cut would fall inside the 124th character.
      {"two-byte characters", times(125, "\xc3\xa9"), " (2).txt",
       times(123, "\xc3\xa9") + " (2).txt"},
      {"three-byte characters", times(83, "\xe2\x82\xac"), " (2).txt",
       times(82, "\xe2\x82\xac") + " (2).txt"},
      {"four-byte characters", times(62, "\xf0\x9f\x93\x84"), " (2).txt",
       times(61, "\xf0\x9f\x93\x84") + " (2).txt"},
      {"a tail that fills the name", "stem", std::string(255, 't'), std::string(255, 't')},
      {"a tail too long", "stem", std::string(256, 't'), ""},
  };
  for (const Case& c : cases) {
    const std::string fitted = vsmFitFileName(c.stem, c.tail);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    EXPECT_LE(fitted.size(), kMaxFileNameBytes) << c.what;
    EXPECT_TRUE(SystemInstance::isValidUtf8(fitted)) << c.what;
  }
}

}  // namespace
