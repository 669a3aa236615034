// Random-art key-generation images drawn with OpenCV, written with libpng.
//
// The order of the generator draws is fixed: each shape takes its values in
// a set order, and every group of one image starts from the same generator
// state (the routines get a copy). What the generators start from is
// libsodium's: the images are key material.
#include "vsm_nft.h"

#include <png.h>
#include <sodium.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <limits>

#include "vsm_file_output.h"
#include "vsm_logging.h"

namespace {

constexpr int kLineType = cv::LINE_AA;
constexpr int kShift = 0;
constexpr int kMarkerSize = 20;
constexpr double kArrowTipLength = 0.1;
constexpr double kEndAngle = 360;

// A double draw in [min, max), truncated toward zero.
int uniformInt(cv::RNG& rng, double min, double max) {
  return static_cast<int>(rng.uniform(min, max));
}

// x follows the image's rows and y its columns, keeping clear of the
// outermost 5% on each side.
cv::Point randomPoint(const cv::Mat& image, cv::RNG& rng) {
  const int x = uniformInt(rng, std::ceil(image.rows * 0.05),
                           std::ceil(image.rows * 0.95));
  const int y = uniformInt(rng, std::ceil(image.cols * 0.05),
                           std::ceil(image.cols * 0.95));
  return {x, y};
}

// 1 to 4. Two draws: the first is only ever compared with -1 and dropped,
// and is kept so that the draw order stays as fixed.
int narrowThickness(cv::RNG& rng) {
  rng.uniform(1, 5);
  return rng.uniform(1, 5);
}

int shapeCount(cv::RNG& rng) {
  return uniformInt(rng, VsmNFT::minArtifacts, VsmNFT::maxArtifacts);
}

// A drawing generator whose whole 64-bit state is drawn afresh. (cv::RNG
// replaces the one degenerate state, 0, by a fixed one.)
cv::RNG freshGenerator() {
  uint64_t state = 0;
  randombytes_buf(&state, sizeof(state));
  return cv::RNG(state);
}

bool hasPngExtension(const std::string& path) {
  static constexpr char kExtension[] = ".png";
  const std::size_t size = sizeof(kExtension) - 1;
  return path.size() > size && path.compare(path.size() - size, size, kExtension) == 0;
}

// libpng's own handlers would print on stderr. The error handler must not
// return: it leaves through the jump buffer that encodePng set.
[[noreturn]] void pngError(png_structp png, png_const_charp message) {
  VSM_LOG(1, "PNG encoder failed: %s", message);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp message) {
  VSM_LOG(2, "PNG encoder: %s", message);
}

// libpng's writer callback: the encoded bytes gather in a string.
// No exception may cross libpng's frames: a failure leaves through png_error.
void appendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  bool appended = true;
  try {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::exception&) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}

// Encodes an 8-bit 3-channel image, its channels in OpenCV's blue, green,
// red order, as an RGB PNG with libpng's default settings. libpng leaves
// this frame by longjmp on an error, so nothing here has a destructor.
bool encodePng(std::string& out, const cv::Mat& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                            pngError, pngWarning);
  if (png == nullptr) {
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendPngBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int row = 0; row < image.rows; ++row) {
    png_write_row(png, image.ptr<png_byte>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The image is key material: the file is private whatever the umask, is
// never found cut short under its name, and nothing but a file of that name
// is replaced (a symbolic link planted there is not followed).
bool writePngFile(const std::string& path, const cv::Mat& image) {
  std::string encoded;
  if (encodePng(encoded, image) && vsmWriteWholeFile(path, encoded)) {
    return true;
  }
  VSM_LOG(1, "Failed to write NFT %s", path.c_str());
  return false;
}

}  // namespace

void VsmNFT::createNftBunch(std::string& nftBunch, const std::string& path,
                            int32_t min, int32_t max) {
  if (min > max) {
    VSM_LOG(1, "No NFT bunch for the range [%d, %d)", min, max);
    return;
  }
  cv::RNG rng = freshGenerator();
  const int count = rng.uniform(min, max);
  for (int n = 1; n <= count; ++n) {
    const std::string name = path + "_" + std::to_string(n) + ".png";
    if (!createNft(name)) {
      continue;
    }
    nftBunch += name + ";";
    VSM_LOG(4, "Created NFT %s", name.c_str());
  }
}

bool VsmNFT::createNft(const std::string& path) {
  // Checked before drawing: a name that does not say PNG is refused.
  if (!hasPngExtension(path)) {
    VSM_LOG(1, "Failed to write NFT %s: not a .png name", path.c_str());
    return false;
  }
  cv::RNG rng = freshGenerator();
  const int height = uniformInt(rng, minNftDim, maxNftDim);
  const int width = uniformInt(rng, minNftDim, maxNftDim);
  const int groups = uniformInt(rng, minArts, maxArts);

  cv::Mat image = cv::Mat::zeros(height, width, CV_8UC3);
  for (int g = 0; g < groups; ++g) {
    switch (getRandArt()) {
      case VSM_ART_KIND_LINE: drawingLines(image, rng); break;
      case VSM_ART_KIND_ARROWED_LINE: drawingArrowedLines(image, rng); break;
      case VSM_ART_KIND_RECTANGLE: drawingRectangles(image, rng); break;
      case VSM_ART_KIND_MARKER: drawingMarkers(image, rng); break;
      case VSM_ART_KIND_CIRCLE: drawingCircles(image, rng); break;
      case VSM_ART_KIND_ELLIPSE: drawingEllipses(image, rng); break;
      case VSM_ART_KIND_LAST: break;
    }
  }

  // A name that does not exist as a file would later be digested as empty
  // key material, so a failed write must be known.
  return writePngFile(path, image);
}

std::vector<uint32_t> VsmNFT::pickNftsFromRange(uint32_t min, uint32_t max,
                                                uint64_t count) {
  std::vector<uint32_t> picks;
  if (min > max) {
    VSM_LOG(1, "No NFT can be picked from [%u, %u]", min, max);
    return picks;
  }
  // randombytes_uniform takes the size of the range, which for the whole
  // 32-bit range does not fit its argument.
  const uint32_t span = max - min;
  for (uint64_t i = 0; i < count; ++i) {
    picks.push_back(span == std::numeric_limits<uint32_t>::max()
                        ? randombytes_random()
                        : min + randombytes_uniform(span + 1));
  }
  return picks;
}

art_kind VsmNFT::getRandArt() {
  return static_cast<art_kind>(randombytes_uniform(6) + 1);
}

cv::Scalar VsmNFT::randomColor(cv::RNG& rng) {
  const unsigned c = rng;
  return cv::Scalar(c & 255, (c >> 8) & 255, (c >> 16) & 255);
}

int VsmNFT::drawingLines(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point from = randomPoint(image, rng);
    const cv::Point to = randomPoint(image, rng);
    const int thickness = rng.uniform(1, 10);
    cv::line(image, from, to, randomColor(rng), thickness, kLineType, kShift);
  }
  return 0;
}

int VsmNFT::drawingArrowedLines(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point from = randomPoint(image, rng);
    const cv::Point to = randomPoint(image, rng);
    const int thickness = rng.uniform(1, 10);
    cv::arrowedLine(image, from, to, randomColor(rng), thickness, kLineType,
                    kShift, kArrowTipLength);
  }
  return 0;
}

int VsmNFT::drawingRectangles(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point corner1 = randomPoint(image, rng);
    const cv::Point corner2 = randomPoint(image, rng);
    const int thickness = narrowThickness(rng);
    cv::rectangle(image, corner1, corner2, randomColor(rng), thickness,
                  kLineType, kShift);
  }
  return 0;
}

int VsmNFT::drawingMarkers(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point position = randomPoint(image, rng);
    randomPoint(image, rng);  // drawn for the fixed draw order, not used
    const int thickness = narrowThickness(rng);
    const int markerType = rng.uniform(0, 6);
    cv::drawMarker(image, position, randomColor(rng), markerType, kMarkerSize,
                   thickness, kLineType);
  }
  return 0;
}

int VsmNFT::drawingCircles(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre = randomPoint(image, rng);
    const int radius = uniformInt(rng, minRadius, maxRadius);
    const int thickness = narrowThickness(rng);
    cv::circle(image, centre, radius, randomColor(rng), thickness, kLineType,
               kShift);
  }
  return 0;
}

int VsmNFT::drawingEllipses(cv::Mat& image, cv::RNG rng) {
  const int shapes = shapeCount(rng);
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre = randomPoint(image, rng);
    const int axis1 = uniformInt(rng, minAxis, maxAxis);
    const int axis2 = uniformInt(rng, minAxis, maxAxis);
    const int thickness = narrowThickness(rng);
    const cv::Scalar colour = randomColor(rng);
    const double startAngle = rng.uniform(minAngle, maxAngle);
    const double rotation = rng.uniform(minAngle, maxAngle);
    cv::ellipse(image, centre, cv::Size(axis2, axis1), rotation, startAngle,
                kEndAngle, colour, thickness, kLineType, kShift);
  }
  return 0;
}

int VsmNFT::deleteNft(const std::string& /*filePath*/) { return 0; }
