// The "drive/drive" package that scripts import, as Go source, and the private GOPATH that holds
// it. Its functions call back into Velmora over the plugin endpoint: the address and the run's
// token come from the environment variables below, each call is a POST of a JSON body with
// "Authorization: Bearer <token>".
//
//   POST kLogPath       {"message": text}                        -> 200
//   POST kEachFilePath  {"ParentID": text, "Filter": {field: {op: value}} or null}
//                                                                -> 200 {"files": [FileInfo...] or null}
//
// A call Velmora refuses or cannot answer ends the script with a panic naming the failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::plugin {

inline constexpr const char* kEndpointEnv = "VELMORA_PLUGIN_ENDPOINT";  // "http://127.0.0.1:<port>"
inline constexpr const char* kTokenEnv = "VELMORA_PLUGIN_TOKEN";
inline constexpr const char* kLogPath = "/plugin/log";
inline constexpr const char* kEachFilePath = "/plugin/each_file";

// The package's Go source (package name drive).
std::string_view DriveSource();

// Writes the package into `gopath`/src so that the import path "drive/drive" resolves. The
// interpreter finds an import path whose last element repeats its first only when the package's
// files are in both GOPATH/src/drive and GOPATH/src/drive/drive, so it goes to both.
std::expected<void, std::string> WriteDrivePackage(const std::filesystem::path& gopath);

}  // namespace velmora::plugin
