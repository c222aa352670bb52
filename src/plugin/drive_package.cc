/*
 * Holds a Go package as text and writes it to disk for the script interpreter. The text carries
 * @...@ marks where the environment variable names and endpoint paths belong; Source fills them in
 * once from the header's constants. Plugin uses the same constants to register its routes and set
 * the child's environment, so the two sides agree without repeating a string. WriteDrivePackage
 * then puts the finished text into each run's private GOPATH.
 */
#include "plugin/drive_package.h"

#include <fstream>
#include <system_error>

namespace velmora::plugin {
namespace {

// Logf and EachFile both go through call, which posts the body with the token from the environment
// and panics on a transport error, a status other than 200 or an answer it cannot decode.
// FileFilter has no JSON tags, so its fields travel under their Go names, ParentID and Filter,
// which are the keys Plugin::EachFile looks up; renaming one here breaks that lookup. An unset
// Filter map travels as null. A null "files" decodes to a nil slice, so fn is then not called at
// all.
constexpr std::string_view kSource = R"go(// Package drive is what Velmora offers plugin scripts: a log and a walk over a drive folder.
package drive

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
)

// FileFilter chooses the files EachFile visits: the folder, and per field an operator and a
// value, for example {"phase": {"eq": "PHASE_TYPE_COMPLETE"}}.
type FileFilter struct {
	ParentID string
	Filter   map[string]map[string]string
}

type audit struct {
	Status  string `json:"status,omitempty"`
	Message string `json:"message,omitempty"`
}

type link struct {
	URL    string `json:"url,omitempty"`
	Token  string `json:"token,omitempty"`
	Expire string `json:"expire,omitempty"`
}

type media struct {
	MediaID   string `json:"media_id,omitempty"`
	MediaName string `json:"media_name,omitempty"`
	Link      link   `json:"link,omitempty"`
}

type previewSt struct {
	Name   string `json:"Name"`
	FileID string `json:"FileID"`
}

// FileInfo is one drive file or folder.
type FileInfo struct {
	Kind          string            `json:"kind,omitempty"`
	ID            string            `json:"id,omitempty"`
	ParentID      string            `json:"parent_id,omitempty"`
	Link          string            `json:"web_content_link,omitempty"`
	Phase         string            `json:"phase,omitempty"`
	Name          string            `json:"name,omitempty"`
	UserID        string            `json:"user_id,omitempty"`
	Size          string            `json:"size,omitempty"`
	Revision      string            `json:"revision,omitempty"`
	FileExtension string            `json:"file_extension,omitempty"`
	MimeType      string            `json:"mime_type,omitempty"`
	CreatedTime   string            `json:"created_time,omitempty"`
	ModifiedTime  string            `json:"modified_time,omitempty"`
	IconLink      string            `json:"icon_link,omitempty"`
	ThumbnailLink string            `json:"thumbnail_link,omitempty"`
	Hash          string            `json:"hash,omitempty"`
	Audit         audit             `json:"audit,omitempty"`
	Medias        []media           `json:"medias,omitempty"`
	Children      []*FileInfo       `json:"Children"`
	Preview       previewSt         `json:"Preview"`
	Params        map[string]string `json:"params,omitempty"`
}

// Loopback only: no proxy, and no idle connection kept between calls.
var client = &http.Client{Transport: &http.Transport{Proxy: nil, DisableKeepAlives: true}}

func call(path string, body interface{}, out interface{}) {
	data, err := json.Marshal(body)
	if err != nil {
		panic("drive: " + err.Error())
	}
	req, err := http.NewRequest("POST", os.Getenv("@ENDPOINT_ENV@")+path, bytes.NewReader(data))
	if err != nil {
		panic("drive: " + err.Error())
	}
	req.Header.Set("Authorization", "Bearer "+os.Getenv("@TOKEN_ENV@"))
	req.Header.Set("Content-Type", "application/json")
	resp, err := client.Do(req)
	if err != nil {
		panic("drive: " + err.Error())
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		panic("drive: Velmora answered " + resp.Status)
	}
	if out == nil {
		io.Copy(io.Discard, resp.Body)
		return
	}
	if err := json.NewDecoder(resp.Body).Decode(out); err != nil {
		panic("drive: " + err.Error())
	}
}

// Logf adds the formatted text to the plugin log.
func Logf(format string, a ...interface{}) {
	call("@LOG_PATH@", map[string]string{"message": fmt.Sprintf(format, a...)}, nil)
}

// EachFile hands the files of the first page of the filter's folder to fn, in order, until fn
// returns false. fn always receives the same record, refilled for each file: copy what you keep.
func EachFile(filter *FileFilter, fn func(*FileInfo) bool) {
	var answer struct {
		Files []FileInfo `json:"files"`
	}
	call("@EACH_FILE_PATH@", *filter, &answer)
	var rec FileInfo
	for i := range answer.Files {
		rec = answer.Files[i]
		if !fn(&rec) {
			return
		}
	}
}

// LS does nothing.
func LS(path string) {}
)go";

// `from` must not be empty: an empty text matches at every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. For
  // "x@TOKEN_ENV@y" the 11-character mark at 1 becomes the 20-character variable name, and the
  // next search starts at 21.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Runs write the package from threads of their own, and the first calls may coincide; a
// function-local static is initialised exactly once even then.
const std::string& Source() {
  static const std::string source = [] {
    std::string s(kSource);
    ReplaceAll(s, "@ENDPOINT_ENV@", kEndpointEnv);
    ReplaceAll(s, "@TOKEN_ENV@", kTokenEnv);
    ReplaceAll(s, "@LOG_PATH@", kLogPath);
    ReplaceAll(s, "@EACH_FILE_PATH@", kEachFilePath);
    return s;
  }();
  return source;
}

}  // namespace

// The view points into the static string, so it stays valid after the call.
std::string_view DriveSource() { return Source(); }

std::expected<void, std::string> WriteDrivePackage(const std::filesystem::path& gopath) {
  for (const auto& dir : {gopath / "src" / "drive", gopath / "src" / "drive" / "drive"}) {
    // Creates missing parents too, gopath included, and a folder that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
    std::ofstream out(dir / "drive.go", std::ios::binary | std::ios::trunc);
    out << Source();
    out.close();
    // Checked after close, so one test covers a failed open, a failed write and a failed final
    // flush. A failure on the second folder leaves the first copy in place; runCode removes the
    // whole run folder afterwards.
    if (!out) return std::unexpected("write " + (dir / "drive.go").string());
  }
  return {};
}

}  // namespace velmora::plugin
