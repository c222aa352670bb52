/*
 * Turns a live download into a plain record and back, and that record into stored bytes and back.
 * SetInstanceInfo reads the status, the generator and the ranges; GetInstanceInfo rebuilds them
 * and works out the downloaded count from what the ranges still lack, since the record does not
 * store it. EncodeInstanceInfo and DecodeInstanceInfo must be given the same format, because the
 * record carries no mark of it.
 */
#include "download/instance_info.h"

#include <nlohmann/json.hpp>

#include "transfer/transfer.pb.h"

namespace velmora::download {

void DownloadInstanceInfoExport::SetInstanceInfo(const DownloadInstanceInfo& info) {
  // Without a status the size and generator fields keep their earlier values; the ranges are
  // replaced in either case.
  if (info.status) {
    total_size = info.status->TotalSize();
    if (auto gen = info.status->GetRangeListGen()) {
      gen_begin = gen->LoadBegin();
      block_size = gen->LoadBlockSize();
      range_gen_mode = gen->Mode();
    } else {
      range_gen_mode = RangeGenMode::kDefault;
    }
  }
  ranges.clear();
  ranges.reserve(info.ranges.size());
  for (const auto& r : info.ranges)
    if (r) ranges.push_back({r->LoadBegin(), r->LoadEnd()});
}

DownloadInstanceInfo DownloadInstanceInfoExport::GetInstanceInfo() const {
  DownloadInstanceInfo info;
  int64_t remaining = 0;
  for (const auto& r : ranges) {
    info.ranges.push_back(std::make_shared<Range>(r.begin, r.end));
    remaining += r.end - r.begin;
  }
  auto status = std::make_shared<DownloadStatus>();
  status->SetTotalSize(total_size);
  switch (range_gen_mode) {
    case RangeGenMode::kBlockSize:
      // Everything below gen_begin has been handed out, so only what the ranges still hold is
      // missing: with gen_begin 100 and ranges [30,40) and [90,100), 20 bytes remain and 80 are
      // downloaded.
      status->SetDownloaded(gen_begin - remaining);
      status->SetRangeListGen(std::make_shared<RangeListGen>(RangeListGen::Options{
          .total = total_size, .begin = gen_begin, .block_size = block_size, .mode = RangeGenMode::kBlockSize}));
      break;
    case RangeGenMode::kDefault: {
      // Here the ranges together span all that is left of the file: with 1000 bytes and ranges
      // [200,500) and [900,1000), 400 remain and 600 are done.
      status->SetDownloaded(total_size - remaining);
      int n = static_cast<int>(ranges.size());
      // The generator begins at the total because the restored ranges already cover all that is
      // left.
      status->SetRangeListGen(std::make_shared<RangeListGen>(RangeListGen::Options{
          .total = total_size, .begin = total_size, .parallel = n, .count = n, .mode = RangeGenMode::kDefault}));
      break;
    }
  }
  info.status = std::move(status);
  return info;
}

namespace {

// InstanceState::Save skips the write when the encoded text equals the last one, so equal records
// have to give equal text; ordered_json keeps keys in the order they are inserted.
std::string EncodeJson(const DownloadInstanceInfoExport& info) {
  // Key order and omitted zero members as the Go encoder writes the generated struct.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (info.range_gen_mode != RangeGenMode::kDefault) j["range_gen_mode"] = static_cast<int32_t>(info.range_gen_mode);
  if (info.total_size != 0) j["total_size"] = info.total_size;
  if (info.gen_begin != 0) j["gen_begin"] = info.gen_begin;
  if (info.block_size != 0) j["block_size"] = info.block_size;
  if (!info.ranges.empty()) {
    auto arr = nlohmann::ordered_json::array();
    // A range gets an object even when both its ends are zero, so the number of ranges survives;
    // [0,5) is stored with its end alone.
    for (const auto& r : info.ranges) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      if (r.begin != 0) o["begin"] = r.begin;
      if (r.end != 0) o["end"] = r.end;
      arr.push_back(std::move(o));
    }
    j["ranges"] = std::move(arr);
  }
  return j.dump();
}

std::expected<DownloadInstanceInfoExport, std::string> DecodeJson(std::string_view data) {
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return std::unexpected("instance state is not a JSON object");
    DownloadInstanceInfoExport out;
    // A missing or null member reads as 0, which restores the zeros EncodeJson leaves out. A
    // fraction or a string throws, and the catch below turns that, like a parse error, into the
    // returned error.
    auto number = [&](const nlohmann::json& o, const char* key) -> int64_t {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) return 0;
      if (!it->is_number_integer()) throw std::runtime_error(std::string("instance state: ") + key + " is not an integer");
      return it->get<int64_t>();
    };
    out.range_gen_mode = static_cast<RangeGenMode>(number(j, "range_gen_mode"));
    out.total_size = number(j, "total_size");
    out.gen_begin = number(j, "gen_begin");
    out.block_size = number(j, "block_size");
    if (auto it = j.find("ranges"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return std::unexpected("instance state: ranges is not an array");
      for (const auto& r : *it) {
        if (!r.is_object()) return std::unexpected("instance state: a range is not an object");
        out.ranges.push_back({number(r, "begin"), number(r, "end")});
      }
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace

std::string EncodeInstanceInfo(const DownloadInstanceInfoExport& info, InstanceStateStorageFormat format) {
  if (format == InstanceStateStorageFormat::kJSON) return EncodeJson(info);
  transfer::DownloadInstanceInfoExport msg;
  msg.set_range_gen_mode(static_cast<transfer::RangeGenMode>(info.range_gen_mode));
  msg.set_total_size(info.total_size);
  msg.set_gen_begin(info.gen_begin);
  msg.set_block_size(info.block_size);
  for (const auto& r : info.ranges) {
    auto* m = msg.add_ranges();
    m->set_begin(r.begin);
    m->set_end(r.end);
  }
  return msg.SerializeAsString();
}

std::expected<DownloadInstanceInfoExport, std::string> DecodeInstanceInfo(std::string_view data,
                                                                          InstanceStateStorageFormat format) {
  if (format == InstanceStateStorageFormat::kJSON) return DecodeJson(data);
  transfer::DownloadInstanceInfoExport msg;
  // Empty input parses here as a record of defaults, while the JSON branch rejects it;
  // InstanceState::Load returns before decoding an empty file.
  if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return std::unexpected("proto: cannot parse invalid wire-format data");
  DownloadInstanceInfoExport out;
  out.range_gen_mode = static_cast<RangeGenMode>(msg.range_gen_mode());
  out.total_size = msg.total_size();
  out.gen_begin = msg.gen_begin();
  out.block_size = msg.block_size();
  for (const auto& r : msg.ranges()) out.ranges.push_back({r.begin(), r.end()});
  return out;
}

}  // namespace velmora::download
