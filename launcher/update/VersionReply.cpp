/*
 * Builds the version request's JSON body and turns the server's reply text into a VersionReply.
 * ParseVersionReply checks the size, parses with jsoncpp, then reads members in a fixed order:
 * msg_code, server_version, download_info, then the patch list. Any failed check returns Invalid
 * through Fail with a reason. The result is built in a local and moved into the caller's reply
 * only after every check passed.
 */
#include "VersionReply.h"

#include <json/json.h>

#include <limits>
#include <memory>

namespace update {

std::string VersionRequestBody(int32_t installedVersion) {
  // Only the installed version varies: 29 gives {"OS":"windows","ClientVer":14,"StoreVer":29}.
  return "{\"OS\":\"windows\",\"ClientVer\":14,\"StoreVer\":" + std::to_string(installedVersion) + "}";
}

namespace {

// isInt alone would accept a whole-valued double such as 31.0; isIntegral refuses it.
bool IsInt32(const Json::Value& v) { return v.isIntegral() && v.isInt(); }

// Text member of at most `limit` characters.
bool ReadText(const Json::Value& v, size_t limit, std::string& out) {
  if (!v.isString()) return false;
  out = v.asString();
  // `out` is overwritten even when this returns false; callers then return Invalid and discard it.
  return out.size() <= limit && out.find('\0') == std::string::npos;
}

ReplyStatus Fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return ReplyStatus::Invalid;
}

}  // namespace

ReplyStatus ParseVersionReply(std::string_view text, VersionReply& reply, std::string& error) {
  if (text.size() > kMaxReplyBytes) return Fail(error, "reply too large");

  Json::Value root;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Caps nesting depth, so deeply nested input fails to parse instead of recursing without
    // bound.
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string messages;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &messages))
      return Fail(error, "JSON parse error: " + messages);
  } catch (const std::exception& e) {
    return Fail(error, std::string("JSON parse error: ") + e.what());
  }
  if (!root.isObject()) return Fail(error, "reply is not an object");

  // A negative msg_code means maintenance; nothing else of the reply is read then.
  const Json::Value& msgCode = root["msg_code"];
  // An absent msg_code is allowed; zero or positive goes on to the full reply.
  if (!msgCode.isNull()) {
    if (!msgCode.isIntegral() || !msgCode.isInt64()) return Fail(error, "msg_code is not an integer");
    if (msgCode.asInt64() < 0) return ReplyStatus::Maintenance;
  }

  VersionReply out;
  const Json::Value& serverVersion = root["server_version"];
  if (!IsInt32(serverVersion)) return Fail(error, "server_version missing or not a 32-bit integer");
  out.serverVersion = serverVersion.asInt();

  const Json::Value& info = root["download_info"];
  if (!info.isObject()) return Fail(error, "download_info missing or not an object");
  if (!ReadText(info["url"], 253, out.download.host) || out.download.host.empty())
    return Fail(error, "download_info.url missing or not a host name");
  if (!info["ssl"].isBool()) return Fail(error, "download_info.ssl missing or not a boolean");
  out.download.secure = info["ssl"].asBool();
  const Json::Value& port = info["port"];
  // isInt64 comes before asInt64 so huge numbers are refused, not converted; 0 and 65536 fail.
  if (!port.isIntegral() || !port.isInt64() || port.asInt64() < 1 || port.asInt64() > 65535)
    return Fail(error, "download_info.port missing or outside 1 to 65535");
  out.download.port = static_cast<uint32_t>(port.asInt64());
  if (!ReadText(info["subaddress"], kMaxSubaddressChars, out.download.subaddress))
    return Fail(error, "download_info.subaddress missing, not text or too long");

  const Json::Value& patch = root["patch"];
  if (!patch.isArray()) return Fail(error, "patch missing or not an array");
  // Checked before resize so the allocation stays bounded.
  if (patch.size() > kMaxPatchCount) return Fail(error, "patch list too long");
  out.patches.resize(patch.size());
  for (Json::ArrayIndex i = 0; i < patch.size(); ++i) {
    const Json::Value& e = patch[i];
    // Elements that are not a 4-element array keep an empty record, which the download skips.
    if (!e.isArray() || e.size() != 4) continue;
    std::string name, path;
    if (!ReadText(e[0u], kMaxNameChars, name) || !ReadText(e[1u], kMaxPathChars, path) || !IsInt32(e[2u]) ||
        !IsInt32(e[3u]))
      return Fail(error, "patch element " + std::to_string(i) + " has a field of the wrong type or length");
    const SPatchFile item(name, path, e[2u].asInt(), e[3u].asInt());
    // A negative size is refused, so totalBytes only grows.
    if (item.size < 0) return Fail(error, "patch element " + std::to_string(i) + " has a negative size");
    out.patches[i] = item;
    // At most 100000 sizes of int32 each, so the int64 sum cannot overflow; sizes 5000 and 2048
    // give 7048.
    out.totalBytes += item.size;
  }
  reply = std::move(out);
  return ReplyStatus::Ok;
}

}  // namespace update
