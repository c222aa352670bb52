/*
 * Pins the JSON text and the decoding rules of the drive's record types. Records are turned into
 * ordered_json and printed by GoJson, so the comparisons cover member order, escaping and which
 * empty members are left out. Text then goes the other way through json::parse and get, where a
 * wrong type must throw with an exact message. The steps share one test body but no service, so a
 * failure points at the conversions alone.
 */
#include "hovana/drive_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace velmora::hovana {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(DriveRecordsTest, JsonFormsLeaveOutEmptyMembers) {
  EXPECT_EQ(GoJson(ordered_json(FileInfo{})), R"({"Children":null,"Preview":{"Name":"","FileID":""}})");
  EXPECT_EQ(GoJson(ordered_json(GetFileListResponse{})), "{}");

  FileInfo f;
  f.Kind = kKindFile;
  f.ID = "id1";
  f.Name = "a<b>.txt";
  f.Size = "12";
  f.Hash = "H";
  f.Audit.Status = "STATUS_OK";
  f.Medias.push_back(Media{"m1", "", Link{"u", "", ""}});
  f.Params = {{"task_id", "t1"}};
  // An empty child still prints its "Children" and "Preview" members, so nesting follows the same
  // rules as the top level.
  f.Children.push_back(std::make_shared<FileInfo>());
  EXPECT_EQ(GoJson(ordered_json(f)),
            R"({"kind":"drive#file","id":"id1","name":"a\u003cb\u003e.txt","size":"12","hash":"H",)"
            R"("audit":{"status":"STATUS_OK"},"medias":[{"media_id":"m1","link":{"url":"u"}}],)"
            R"("Children":[{"Children":null,"Preview":{"Name":"","FileID":""}}],"Preview":{"Name":"","FileID":""},)"
            R"("params":{"task_id":"t1"}})");
  GetFileListResponse page;
  page.Files.push_back(f);
  page.PageToken = "pt.1";
  // Plain json sorts its keys, so the member order is lost here. Decoding has to go by name, and
  // the second encoding has to restore the order for the texts to match.
  json back = json::parse(GoJson(ordered_json(page)));
  auto decoded = back.get<GetFileListResponse>();
  EXPECT_EQ(GoJson(ordered_json(decoded)), GoJson(ordered_json(page)));

  UploadFileRequest folder{.Name = "新 目录", .ParentID = "p1", .Kind = kKindFolder, .IgnoreDuplicatedName = true};
  EXPECT_EQ(GoJson(ordered_json(folder)),
            R"({"name":"新 目录","parent_id":"p1","kind":"drive#folder","ignore_duplicated_name":true})");
  UploadFileRequest file{.Name = "x.bin", .ParentID = "", .Hash = "ABC", .Kind = kKindFile, .Size = "5",
                         .UploadType = kUploadTypeResumable, .IgnoreDuplicatedName = false, .Params = {{"md5", "m"}}};
  // An empty parent_id and a false ignore_duplicated_name are still written, unlike the other
  // empty members, which vanish.
  EXPECT_EQ(GoJson(ordered_json(file)),
            R"({"name":"x.bin","parent_id":"","hash":"ABC","kind":"drive#file","size":"5",)"
            R"("upload_type":"UPLOAD_TYPE_RESUMABLE","ignore_duplicated_name":false,"params":{"md5":"m"}})");
  EXPECT_EQ(GoJson(ordered_json(UploadFileRequest{})), R"({"parent_id":"","ignore_duplicated_name":false})");

  auto req = json::parse(R"({"parent_id":"p","page_token":"t","filter":"{}","limit":50})").get<GetFileListRequest>();
  EXPECT_EQ(req.ParentID, "p");
  EXPECT_EQ(req.PageToken, "t");
  EXPECT_EQ(req.Filter, "{}");
  EXPECT_EQ(req.Limit, 50);

  struct Bad {
    const char* text;
    const char* error;
  };
  // A value of the wrong kind is named by its kind only, while 4294967296, which is 2^32 and too
  // big for int32, is quoted in the message.
  for (auto [text, error] : std::vector<Bad>{
           {R"({"limit":"5"})", "json: cannot unmarshal string into Go struct field GetFileListRequest.limit of type int32"},
           {R"({"limit":4294967296})", "json: cannot unmarshal number 4294967296 into Go struct field GetFileListRequest.limit of type int32"},
           {R"({"parent_id":1})", "json: cannot unmarshal number into Go struct field GetFileListRequest.parent_id of type string"},
           {R"([1])", "json: cannot unmarshal array into Go value of type GetFileListRequest"},
       }) {
    try {
      (void)json::parse(text).get<GetFileListRequest>();
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  try {
    (void)json::parse(R"({"files":[{"size":12}]})").get<GetFileListResponse>();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The message names the innermost record, FileInfo, and not the list response that holds it.
    EXPECT_EQ(std::string(e.what()), "json: cannot unmarshal number into Go struct field FileInfo.size of type string");
  }
  auto answer = json::parse(R"({"upload_type":"UPLOAD_TYPE_RESUMABLE","resumable":{"kind":"drive#resumable",
      "provider":"PROVIDER_ALIYUN","params":{"bucket":"b","endpoint":"e","key":"k"}},"file":{"id":"f1",
      "phase":"PHASE_TYPE_PENDING","params":{"task_id":"t9"}},"task":{"id":"t9","progress":12.5}})")
                    .get<UploadFileResponse>();
  EXPECT_EQ(answer.Resumable.Params.Endpoint, "e");
  EXPECT_EQ(answer.File.Params.at("task_id"), "t9");
  EXPECT_FLOAT_EQ(answer.Task.Progress, 12.5f);
}

}  // namespace
}  // namespace velmora::hovana
