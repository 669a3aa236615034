#include "vsm_restore_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "vsm_fs_helpers.h"
#include "vsm_logging.h"

using namespace std::literals;

namespace {

constexpr std::size_t kBlockSize = 10240;
// A tar ends with two zero blocks of this size. Its reader takes a plain
// end of file after an entry for the archive's end as well, which is how a
// tar cut at an entry's boundary looks.
constexpr la_int64_t kTarBlock = 512;
constexpr la_int64_t kTarEndBytes = 2 * kTarBlock;

// The compressions a restore reads where the library decodes them itself.
// lrzip and grzip are left out: the library decodes them only through
// their programs.
struct Compression {
  const char* name;
  int (*support)(archive*);
};
constexpr Compression kCompressions[] = {
    {"gzip", archive_read_support_filter_gzip}, {"bzip2", archive_read_support_filter_bzip2},
    {"compress", archive_read_support_filter_compress}, {"xz", archive_read_support_filter_xz},
    {"lzma", archive_read_support_filter_lzma}, {"lzip", archive_read_support_filter_lzip},
    {"lz4", archive_read_support_filter_lz4},   {"zstd", archive_read_support_filter_zstd},
    {"lzop", archive_read_support_filter_lzop},
};

// How other archives and compressions begin, to say in a refusal what the
// archive is. A compression can show here only when it is not among those
// read in-process (or its stream is damaged): those are decoded before.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  const char* compression;  // null for an archive format
  const char* what;
};
constexpr Signature kSignatures[] = {
    {0, "LRZI"sv, "lrzip", nullptr},
    {0, "GRZipII"sv, "grzip", nullptr},
    {0, "\x89LZO\0\r\n\x1a\n"sv, "lzop", nullptr},
    {0, "\x04\x22\x4d\x18"sv, "lz4", nullptr},
    {0, "\x02\x21\x4c\x18"sv, "lz4", nullptr},
    {0, "\x28\xb5\x2f\xfd"sv, "zstd", nullptr},
    {0, "\x1f\x8b"sv, "gzip", nullptr},
    {0, "\x1f\x9d"sv, "compress", nullptr},
    {0, "BZh"sv, "bzip2", nullptr},
    {0, "\xfd" "7zXZ\0"sv, "xz", nullptr},
    {0, "LZIP"sv, "lzip", nullptr},
    {0, "begin "sv, nullptr, "uuencoded"},
    {0, "\xed\xab\xee\xdb"sv, nullptr, "an RPM package"},
    {0, "PK\x03\x04"sv, nullptr, "a zip archive"},
    {0, "PK\x05\x06"sv, nullptr, "a zip archive"},
    {0, "PK\x07\x08"sv, nullptr, "a zip archive"},
    {0, "7z\xbc\xaf\x27\x1c"sv, nullptr, "a 7-Zip archive"},
    {0, "xar!"sv, nullptr, "a xar archive"},
    {0, "070707"sv, nullptr, "a cpio archive"},
    {0, "070701"sv, nullptr, "a cpio archive"},
    {0, "070702"sv, nullptr, "a cpio archive"},
    {0, "\xc7\x71"sv, nullptr, "a cpio archive"},
    {0, "\x71\xc7"sv, nullptr, "a cpio archive"},
    {32769, "CD001"sv, nullptr, "an ISO 9660 image"},
    {0, "Rar!\x1a\x07"sv, nullptr, "a RAR archive"},
    {0, "!<arch>\n"sv, nullptr, "an ar archive"},
    {0, "MSCF"sv, nullptr, "a CAB archive"},
    {0, "#mtree"sv, nullptr, "an mtree list"},
    {0, "WARC/"sv, nullptr, "a WARC archive"},
    {2, "-lh"sv, nullptr, "an LHA archive"},
    {2, "-lz"sv, nullptr, "an LHA archive"},
};
// Enough of a stream to see every signature.
constexpr std::size_t kSignatureBytes = 32769 + 5;

const char* archiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The compressions this library decodes in this process. Each support
// call goes to a reader of its own: one that answers that it would start
// a program has registered that program on the reader it was given.
const std::vector<const Compression*>& inProcessCompressions() {
  static const std::vector<const Compression*> found = [] {
    std::vector<const Compression*> decoded;
    for (const Compression& compression : kCompressions) {
      archive* probe = archive_read_new();
      if (probe == nullptr) continue;
      if (compression.support(probe) == ARCHIVE_OK) decoded.push_back(&compression);
      archive_read_free(probe);
    }
    return decoded;
  }();
  return found;
}

// A reader of the archive formats a restore reads (tar, and the empty
// file, which reads as an archive of no entries) under the compressions
// it reads; `format` may enable the raw stream instead.
archive* newReader(int (*format)(archive*)) {
  archive* reader = archive_read_new();
  if (reader == nullptr) return nullptr;
  format(reader);
  for (const Compression* compression : inProcessCompressions()) compression->support(reader);
  return reader;
}

int supportTar(archive* reader) {
  archive_read_support_format_empty(reader);
  return archive_read_support_format_tar(reader);
}

// "a tar archive, plain or compressed with gzip, ... or zstd"
std::string whatARestoreReads() {
  std::string text = "a tar archive";
  const std::vector<const Compression*>& compressions = inProcessCompressions();
  for (std::size_t i = 0; i < compressions.size(); ++i) {
    text += i == 0 ? ", plain or compressed with " : i + 1 == compressions.size() ? " or " : ", ";
    text += compressions[i]->name;
  }
  return text;
}

bool isReadCompression(const char* name) {
  for (const Compression* compression : inProcessCompressions()) {
    if (std::string_view(compression->name) == name) return true;
  }
  return false;
}

// The tar formats a restore reads: ustar, pax and GNU tar.
bool isReadTar(int format) {
  switch (format) {
    case ARCHIVE_FORMAT_TAR_USTAR:
    case ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE:
    case ARCHIVE_FORMAT_TAR_PAX_RESTRICTED:
    case ARCHIVE_FORMAT_TAR_GNUTAR:
      return true;
    default:
      return false;
  }
}

// Writes all `length` bytes at `offset`; false, errno set, on failure.
bool writeAt(int fd, const void* bytes, std::size_t length, la_int64_t offset) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, at, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

void VsmRestoreArchive::ReaderFree::operator()(archive* reader) const {
  archive_read_free(reader);
}

VsmRestoreArchive::VsmRestoreArchive() = default;
VsmRestoreArchive::~VsmRestoreArchive() = default;

bool VsmRestoreArchive::open(const std::string& path) {
  path_ = path;
  reader_.reset(newReader(supportTar));
  if (!reader_) return false;
  if (archive_read_open_filename(reader_.get(), path.c_str(), kBlockSize) == ARCHIVE_OK) {
    return true;
  }
  // The library recognises the format while it opens the archive.
  VSM_LOG(4, "Failed to open archive: %s", archiveErrorText(reader_.get()));
  const std::optional<std::string> what = describe();
  if (!what) return refuse("it cannot be opened as an archive");
  return refuse((what->empty() ? "it is no tar archive" : "it is " + *what) +
                "; a restore reads " + whatARestoreReads());
}

VsmRestoreArchive::Next VsmRestoreArchive::next(archive_entry*& entry) {
  archive* reader = reader_.get();
  const la_int64_t before = archive_filter_bytes(reader, 0);
  const int read = archive_read_next_header(reader, &entry);
  if (read == ARCHIVE_EOF) {
    // The end the tar reader answered must be the archive's end blocks.
    const bool tar = (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
    if (tar && archive_filter_bytes(reader, 0) - before < kTarEndBytes) {
      refuse("it ends without the end of a tar archive (cut short)");
      return Next::kRefused;
    }
    // An ISO 9660 image begins with 32 KiB of zeros, which read as a tar's
    // end.
    if (!read_entry_) {
      const std::optional<std::string> what = describe();
      if (what && !what->empty()) {
        refuse("it is " + *what + "; a restore reads " + whatARestoreReads());
        return Next::kRefused;
      }
    }
    return Next::kEnd;
  }
  if (read != ARCHIVE_OK) {
    VSM_LOG(4, "Failed to read archive: %s", archiveErrorText(reader));
    refuse("it cannot be read to its end");
    return Next::kRefused;
  }
  read_entry_ = true;
  if (!isReadTar(archive_format(reader))) {
    refuse(std::string("it is a ") + archive_format_name(reader) + " archive; a restore reads " +
           "ustar, pax and GNU tar archives");
    return Next::kRefused;
  }
  return Next::kEntry;
}

const char* VsmRestoreArchive::copyData(int fd, archive_entry* entry, std::int64_t size,
                                        std::int64_t limit) {
  if (size >= 0) limit = size;
  la_int64_t end = 0;  // where the data copied so far ends
  for (;;) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader_.get(), &block, &length, &offset);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK) {
      VSM_LOG(4, "Failed to read archive: %s", archiveErrorText(reader_.get()));
      return "its data cannot be read";
    }
    if (offset < end) return "its data is out of order";
    if (offset > limit || length > static_cast<std::uint64_t>(limit - offset)) {
      return size >= 0 ? "it holds more data than its size" : "its data is over the limit";
    }
    if (length > 0 && fd >= 0 && !writeAt(fd, block, length, offset)) {
      VSM_LOG(4, "Failed to extract: %s", vsmErrnoText(errno).c_str());
      return "its data cannot be written";
    }
    end = offset + static_cast<la_int64_t>(length);
  }
  if (end < size) {
    // Only a sparse file may end in a hole.
    if (archive_entry_sparse_count(entry) == 0) return "it holds less data than its size";
    if (fd >= 0 && ::ftruncate(fd, size) != 0) {
      VSM_LOG(4, "Failed to extract: %s", vsmErrnoText(errno).c_str());
      return "its data cannot be written";
    }
  }
  return nullptr;
}

bool VsmRestoreArchive::refuse(const std::string& why) const {
  VSM_LOG(1, "Refused archive [%s]: %s", path_.c_str(), why.c_str());
  return false;
}

std::optional<std::string> VsmRestoreArchive::describe() const {
  std::unique_ptr<archive, ReaderFree> raw(newReader(archive_read_support_format_raw));
  archive_entry* entry = nullptr;
  if (!raw || archive_read_open_filename(raw.get(), path_.c_str(), kBlockSize) != ARCHIVE_OK ||
      archive_read_next_header(raw.get(), &entry) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::string head(kSignatureBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const la_ssize_t n = archive_read_data(raw.get(), head.data() + got, head.size() - got);
    if (n < 0) return std::nullopt;  // a compression read here, damaged
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  for (const Signature& signature : kSignatures) {
    if (head.size() < signature.offset + signature.bytes.size() ||
        std::string_view(head).substr(signature.offset, signature.bytes.size()) !=
            signature.bytes) {
      continue;
    }
    if (signature.what != nullptr) return signature.what;
    return std::string("compressed with ") + signature.compression +
           (isReadCompression(signature.compression)
                ? ", but not as the library reads it"
                : ", which the library here decodes only through another program");
  }
  return "";
}
