// The upgrade file as a batch sees it: whether it can be sent at all, its size and time, and
// its SHA-256, worked out before any device hears of it or beside the first upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "net/sha256.h"

namespace upgrade {

// The upgrade file as the batch saw it at the start.
struct ImageInfo {
  std::filesystem::path path;
  std::int64_t size = 0;
  net::Sha256Digest sha256{};
  // When it was last written, as the file system says: a file measured earlier is hashed again
  // only when this or its size has changed since.
  std::filesystem::file_time_type modified{};
};

// Why `path` cannot be sent as an upgrade image, naming it in a few English words (missing, a
// folder, not a regular file, unreadable, larger than the protocol's 2 GiB - 1 byte); empty
// when it can. Every front end says it after kOpenFileFailed, before any device is contacted.
std::string ImageProblem(const std::filesystem::path& path);

// Its size and time, without reading it; nothing when they cannot be had.
std::optional<ImageInfo> MeasureImage(const std::filesystem::path& path);

// Reads the whole file once; nothing when it cannot be read or is too large for the protocol
// (ImageProblem says why).
std::optional<ImageInfo> InspectImage(const std::filesystem::path& path);

// Whether `earlier` still describes the file: the same size and time of writing.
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

}  // namespace upgrade
