#include "engine/drive_upload.h"

#include <thread>

namespace velmora::engine {

std::string RelativeFolder(const std::vector<std::string>&, const std::string&) { return {}; }

DriveUploader::DriveUploader(DriveUploadDeps deps) : deps_(std::move(deps)) {}

void DriveUploader::Pause(std::chrono::milliseconds d) const {
  if (deps_.pause) deps_.pause(d);
  else std::this_thread::sleep_for(d);
}

std::expected<hovana::FileInfo, Error> DriveUploader::HvUpload(const std::vector<std::string>&, const std::string&,
                                                               const std::string&, const std::string&, Credentials&,
                                                               const std::string&, const std::string&) {
  return std::unexpected(Error::Other("drive upload not available yet"));
}

std::expected<std::string, Error> DriveUploader::CreateFold2Drive(const std::string&, const std::string&,
                                                                  Credentials&) {
  return std::unexpected(Error::Other("drive upload not available yet"));
}

std::expected<hovana::FileInfo, Error> DriveUploader::UploadFile2Drive(const std::string&, const std::string&,
                                                                       const std::string&, Credentials&,
                                                                       const std::string&) {
  return std::unexpected(Error::Other("drive upload not available yet"));
}

std::expected<void, Error> DriveUploader::DeleteFile(const std::string&, Credentials*) {
  return std::unexpected(Error::Other("drive upload not available yet"));
}

std::optional<std::string> DriveUploader::getFileIDFromCache(const std::string&, const std::string&) const {
  return std::nullopt;
}

void DriveUploader::storeFileIDToCache(const std::string&, const std::string&, const std::string&) {}

}  // namespace velmora::engine
