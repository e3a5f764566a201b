/*
 * Turns synthesis tickets and caller context text into updates of an orv::Context and answers with
 * that context's whole JSON text. A ticket is parsed, then either its context member is taken as
 * it stands or a new object is built from flat members through the tables below, and the result
 * goes to UpdateContext as JSON text. Caller text goes to UpdateContext directly. Both paths work
 * on whichever context the caller passes in.
 */
#include "tts/context_mgr.h"

#include <json/value.h>

#include "core/json_writer.h"
#include "core/log.h"

namespace {

const char kTag[] = "ContextMgr";

struct FlatMember {
  const char* from;  // member of the ticket
  const char* to;    // member of the section
};

struct Section {
  const char* name;
  const FlatMember* members;
  size_t count;
};

const FlatMember kSdk[] = {{"sdk_name", "name"}, {"sdk_version", "version"}, {"sdk_language", "language"}};
const FlatMember kApp[] = {{"app_name", "name"}, {"app_version", "version"}};
const FlatMember kSystem[] = {
    {"sys_name", "name"}, {"sys_version", "version"}, {"sys_timezone", "timezone"}, {"sys_locale", "locale"}};
const FlatMember kNetwork[] = {{"net_type", "type"}, {"net_subtype", "subtype"}, {"net_ip", "ip"}, {"net_mac", "mac"}};
const FlatMember kDevice[] = {{"device_id", "uuid"}, {"model", "model"},    {"brand", "brand"},
                              {"dev_type", "type"},  {"dev_imei", "imei"}};
const FlatMember kGeography[] = {{"geo_longitude", "longitude"}, {"geo_latitude", "latitude"},
                                 {"geo_address_l1", "address_l1"}, {"geo_address_l2", "address_l2"},
                                 {"geo_address_l3", "address_l3"}, {"geo_address_l4", "address_l4"}};

// A new table takes effect only once it has a row here. The counts follow from the array sizes, so
// adding a member to an existing table needs no further change.
const Section kSections[] = {
    {"sdk", kSdk, sizeof(kSdk) / sizeof(kSdk[0])},
    {"app", kApp, sizeof(kApp) / sizeof(kApp[0])},
    {"system", kSystem, sizeof(kSystem) / sizeof(kSystem[0])},
    {"network", kNetwork, sizeof(kNetwork) / sizeof(kNetwork[0])},
    {"device", kDevice, sizeof(kDevice) / sizeof(kDevice[0])},
    {"geography", kGeography, sizeof(kGeography) / sizeof(kGeography[0])},
};

}  // namespace

orv::Context& ContextMgr::GlobalContext() {
  static orv::Context context;
  return context;
}

std::string ContextMgr::TicketToContext(orv::Context& context, const std::string& ticket) {
  LogV(kTag, "ticket->context ...");
  Json::Value root;
  if (orv::ParseJson(ticket, orv::JsonParseMode::kLenient, &root) && root.isObject()) {
    Json::Value built(Json::objectValue);
    // A carried context member wins outright: the flat members are then not read, even for
    // sections it lacks.
    if (const Json::Value* carried = orv::JsonMember(root, "context")) {
      built = *carried;
    } else {
      // For example, {"net_type": "wifi", "model": "x1"} becomes {"network": {"type": "wifi"},
      // "device": {"model": "x1"}}.
      for (const Section& section : kSections) {
        Json::Value part(Json::objectValue);
        for (size_t i = 0; i < section.count; ++i) {
          const Json::Value* value = orv::JsonMember(root, section.members[i].from);
          if (value == nullptr) continue;
          if (std::string(section.members[i].from) == "device_id") LogV(kTag, "device_id");
          part[section.members[i].to] = *value;
        }
        if (part.empty()) continue;
        if (std::string(section.name) == "sdk") LogV(kTag, "sdk .... ");
        built[section.name] = part;
      }
    }
    context.UpdateContext(orv::WriteJsonLine(built));
  }
  // Reached for an unparsable or non-object ticket too, which skips the update and so yields the
  // context as it was.
  return context.ToJson();
}

std::string ContextMgr::NormalizeContext(orv::Context& context, const std::string& text) {
  context.UpdateContext(text);
  return context.ToJson();
}
