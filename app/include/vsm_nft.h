// VsmNFT: the key-generation images of a chat.
//
// Tiny random-art PNG files (12 to 15 pixels a side, 8-bit RGB) whose bytes,
// once digested, are the input key material and salts of a chat's key
// derivations. Only the written files matter to the rest of the system: they
// are digested and sent byte for byte, nobody reads their pixels back. So
// whoever could predict a drawing could derive the chat's keys: every random
// choice here comes from libsodium's generator -- the whole 64-bit state of
// each bunch's and each image's cv::RNG, the kind of each shape group and
// the picks of pickNftsFromRange. Drawing uses OpenCV's core and imgproc;
// the files are encoded with libpng, mode 0600 whatever the umask.
//
// The class holds only constants: build one on the stack per set-up. No
// operation throws.
#ifndef VSM_NFT_H_
#define VSM_NFT_H_

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The kind of a shape group.
typedef enum art_kind : unsigned {
  VSM_ART_KIND_LINE = 1,
  VSM_ART_KIND_ARROWED_LINE = 2,
  VSM_ART_KIND_RECTANGLE = 3,
  VSM_ART_KIND_MARKER = 4,
  VSM_ART_KIND_CIRCLE = 5,
  VSM_ART_KIND_ELLIPSE = 6,
  VSM_ART_KIND_LAST = 7,
} art_kind;

class VsmNFT {
 public:
  // Lower bounds are included, upper bounds excluded.
  static constexpr double minNftDim = 12;     // image side, pixels
  static constexpr double maxNftDim = 16;
  static constexpr double minArtifacts = 20;  // shapes in one group
  static constexpr double maxArtifacts = 50;
  static constexpr double minArts = 5;        // shape groups in one image
  static constexpr double maxArts = 20;
  static constexpr double minRadius = 5;      // circle radius
  static constexpr double maxRadius = 50;
  static constexpr double minAxis = 5;        // ellipse half-axis
  static constexpr double maxAxis = 150;
  static constexpr double minAngle = 1;       // ellipse angles, degrees
  static constexpr double maxAngle = 360;

  // Draws uniform(min, max) images (max excluded; min alone when equal),
  // named path + "_" + n + ".png" with n counting from 1, and appends each
  // name written, followed by ";", to nftBunch. An image that cannot be
  // written is logged and left out of nftBunch, so the text names only
  // files that exist. min > max draws nothing (logged). The caller creates
  // the directory first.
  void createNftBunch(std::string& nftBunch, const std::string& path,
                      int32_t min, int32_t max);

  // Draws one image (height, then width, 12..15 each; 5..19 shape groups)
  // and writes it as PNG to path, which must end in ".png": created or
  // truncated with mode 0600, never through a symbolic link. False, after a
  // log line, when it could not be written; no partial file is left.
  bool createNft(const std::string& path);

  // count numbers, each uniform in [min, max] (both included), in draw
  // order; repeats are possible. Empty (logged) when min > max.
  std::vector<uint32_t> pickNftsFromRange(uint32_t min, uint32_t max,
                                          uint64_t count);

  // The kind of the next shape group, uniform in 1..6.
  art_kind getRandArt();

  // A colour from one 32-bit draw c: channels (c & 255, c >> 8 & 255,
  // c >> 16 & 255, 0), written as blue, green, red in the PNG.
  cv::Scalar randomColor(cv::RNG& rng);

  // Each draws one group of 20 to 49 shapes of its kind into image and
  // returns 0. The generator is taken by value: the caller's generator does
  // not advance, so every group of an image starts from the same state.
  int drawingLines(cv::Mat& image, cv::RNG rng);
  int drawingArrowedLines(cv::Mat& image, cv::RNG rng);
  int drawingRectangles(cv::Mat& image, cv::RNG rng);
  int drawingMarkers(cv::Mat& image, cv::RNG rng);
  int drawingCircles(cv::Mat& image, cv::RNG rng);
  int drawingEllipses(cv::Mat& image, cv::RNG rng);

  // Removes nothing (images stay for the chat's life) and returns 0.
  int deleteNft(const std::string& filePath);
};

#endif  // VSM_NFT_H_
