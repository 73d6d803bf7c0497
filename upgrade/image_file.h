// The upgrade file as a batch sees it: whether it can be sent at all, its size and time, and
// its SHA-256, worked out before any device hears of it, beside the first upload, or taken from
// the upload itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/file_stamp.h"
#include "net/sha256.h"
#include "upgrade/failure.h"

namespace upgrade {

// The upgrade file as the batch saw it at the start.
struct ImageInfo {
  std::filesystem::path path;
  std::int64_t size = 0;
  net::Sha256Digest sha256{};
  // Its size and times of writing and change, as the file system says: a file measured earlier
  // is hashed again only when this has changed since.
  net::FileStamp stamp{};
};

// Why `path` cannot be sent as an upgrade image, naming it in a few English words (missing, a
// folder, not a regular file, unreadable, larger than the protocol's 2 GiB - 1 byte); empty
// when it can. Every front end says it after kOpenFileFailed, before any device is contacted.
std::string ImageProblem(const std::filesystem::path& path);
// The same as a failure of the step kOpenFile; nothing when it can be sent.
std::optional<Failure> ImageFault(const std::filesystem::path& path);

// Its size and time, without reading it; nothing when they cannot be had.
std::optional<ImageInfo> MeasureImage(const std::filesystem::path& path);

// Reads the whole file once; nothing when it cannot be read or is too large for the protocol
// (ImageProblem says why).
std::optional<ImageInfo> InspectImage(const std::filesystem::path& path);

// Whether `earlier` still describes the file: the same size and times of writing and change.
bool StillTheSame(const ImageInfo& earlier, const ImageInfo& now);

// The image's SHA-256 worked out by a thread of its own that reads the file beside the upload,
// so that a single device hears from the tool at once instead of after a whole read of the file.
// The start command waits for it (RunOptions::image_digest).
class BackgroundDigest {
 public:
  explicit BackgroundDigest(std::filesystem::path path);
  // Stops reading at once and waits for the thread.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  std::shared_future<std::optional<net::Sha256Digest>> Future() const { return future_; }
  // The digest if it is known by now; nothing while it is being worked out or when the file
  // could not be read.
  std::optional<net::Sha256Digest> Ready() const;

 private:
  std::atomic<bool> stop_{false};
  std::shared_future<std::optional<net::Sha256Digest>> future_;
  std::thread thread_;
};

// The image's SHA-256 taken from the upload itself, for a batch of one device that nothing
// needs the digest from before the device is contacted. The upload hashes what it reads anyway
// (on its own thread, while the device takes each chunk); a second reader hashing the whole
// file beside it would only compete with the upload for the processor. What the upload read is
// the image when the file still has the stamp (size, times of writing and change) measured at the
// start once the last byte was read: the proof that a digest worked out before the upload rests on
// too.
class UploadDigest {
 public:
  explicit UploadDigest(ImageInfo measured);

  // From a run whose last chunk has been read: whether `read`, the digest of every byte it
  // read, is the image's, which the start command waits for (RunOptions::upload_digest). False
  // when the file has changed since it was measured. The first whole upload names the image;
  // every later one must read the same bytes.
  bool Accept(const net::Sha256Digest& read);
  // The digest once a whole upload has named it; nothing before.
  std::optional<net::Sha256Digest> Ready() const;

 private:
  const ImageInfo measured_;
  mutable std::mutex mutex_;
  std::optional<net::Sha256Digest> digest_;
};

}  // namespace upgrade
