/*
 * Decides whether an upgrade file can be sent and ties its SHA-256 to one unchanged state of that
 * file. ImageFault makes the checks, and MeasureImage goes on only if they find nothing.
 * InspectImage and UploadDigest accept a digest when the file measures the same before and after
 * the read; BackgroundDigest hashes on its own thread and compares no stamps itself.
 */
#include "upgrade/image_file.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "upgrade/spoken_text.h"
#include "upgrade/upgrade_run.h"

namespace upgrade {

std::optional<Failure> ImageFault(const std::filesystem::path& path) {
  const auto fault = [&path](Cause cause) {
    return FailureAt(Step::kOpenFile, PathText(path), cause);
  };
  const auto system = [&](const std::error_code& error) {
    Failure failure = fault(Cause::kSystem);
    failure.reason = error.message();
    return failure;
  };
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Tested before the error code, because a missing file may set that too and would then be
  // reported as a system error.
  if (status.type() == std::filesystem::file_type::not_found) return fault(Cause::kNoSuchFile);
  if (error) return system(error);
  if (std::filesystem::is_directory(status)) return fault(Cause::kFolder);
  if (!std::filesystem::is_regular_file(status)) return fault(Cause::kNotRegularFile);
  const auto size = std::filesystem::file_size(path, error);
  if (error) return system(error);
  // The largest size accepted is 2147483647 bytes; one byte more fails, with both the size and the
  // limit recorded.
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
    Failure large = fault(Cause::kTooLarge);
    large.value = static_cast<std::int64_t>(size);
    large.limit = std::numeric_limits<std::int32_t>::max();
    return large;
  }
  // Cleared so that a value left by an earlier call is not given as the reason for a failed open.
  errno = 0;
  if (!std::ifstream(path, std::ios::binary).is_open()) {
    Failure closed = fault(Cause::kCannotBeOpened);
    if (errno != 0) closed.reason = std::generic_category().message(errno);
    return closed;
  }
  return std::nullopt;
}

std::string ImageProblem(const std::filesystem::path& path) {
  const std::optional<Failure> fault = ImageFault(path);
  return fault ? DetailOf(Language::kEnglish, *fault) : std::string();
}

std::optional<ImageInfo> MeasureImage(const std::filesystem::path& path) {
  if (!ImageProblem(path).empty()) return std::nullopt;
  // The file can still vanish after the check above, so a missing stamp is handled as well.
  const std::optional<net::FileStamp> stamp = net::StampOf(path);
  if (!stamp) return std::nullopt;
  ImageInfo image{path, stamp->size};
  image.stamp = *stamp;
  return image;
}

std::optional<ImageInfo> InspectImage(const std::filesystem::path& path) {
  std::optional<ImageInfo> image = MeasureImage(path);
  if (!image) return std::nullopt;
  const auto digest = net::Sha256OfFile(path);
  if (!digest) return std::nullopt;
  image->sha256 = *digest;
  // Written meanwhile: the digest may be of neither version.
  const std::optional<ImageInfo> after = MeasureImage(path);
  if (!after || !StillTheSame(*image, *after)) return std::nullopt;
  return image;
}

bool StillTheSame(const ImageInfo& earlier, const ImageInfo& now) {
  return earlier.size == now.size && earlier.stamp == now.stamp;
}

BackgroundDigest::BackgroundDigest(std::filesystem::path path) {
  std::promise<std::optional<net::Sha256Digest>> promise;
  // Taken before the promise moves into the thread's lambda.
  future_ = promise.get_future().share();
  try {
    thread_ = std::thread([this, path, promise = std::move(promise)]() mutable {
      promise.set_value(net::Sha256OfFile(path, &stop_));
    });
  } catch (const std::system_error&) {
    // No thread to spare: worked out here, before the upload instead of beside it.
    std::promise<std::optional<net::Sha256Digest>> now;
    // The first promise went into the lambda that never ran, so its future is replaced by one that
    // can be fulfilled.
    future_ = now.get_future().share();
    now.set_value(net::Sha256OfFile(path));
  }
}

BackgroundDigest::~BackgroundDigest() {
  // Set before the join, which would otherwise last until the whole file was read. The thread uses
  // stop_, so it must end before the members go.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<net::Sha256Digest> BackgroundDigest::Ready() const {
  // A zero wait only polls, so a caller is never held up by the hashing.
  if (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return future_.get();
}

UploadDigest::UploadDigest(ImageInfo measured) : measured_(std::move(measured)) {}

bool UploadDigest::Accept(const net::Sha256Digest& read) {
  // Written meanwhile: what was read may be of neither version.
  const std::optional<ImageInfo> now = MeasureImage(measured_.path);
  // Checked before taking the lock, so Ready does not wait on the file system.
  if (!now || !StillTheSame(measured_, *now)) return false;
  std::lock_guard lock(mutex_);
  // The first digest stays: if a later upload reads different bytes, it gets false and the stored
  // one is unchanged.
  if (!digest_) digest_ = read;
  return *digest_ == read;
}

std::optional<net::Sha256Digest> UploadDigest::Ready() const {
  std::lock_guard lock(mutex_);
  return digest_;
}

}  // namespace upgrade
