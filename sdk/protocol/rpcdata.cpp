#include "sdk/protocol/rpcdata.h"

#include "sdk/protocol/runtime.h"
#include "sdk/protocol/wire.h"

namespace sdk::protocol {

using wire::kBytes;
using wire::kVarint;
using wire::SizeBytesField;
using wire::SizeVarint;
using wire::Tag;

namespace {

std::size_t sizeUint(std::uint64_t v) {
  return v == 0 ? 0 : 1 + SizeVarint(v);
}
std::size_t sizeInt32(std::int32_t v) {
  return v == 0 ? 0 : 1 + SizeVarint(wire::Extend(v));
}
std::size_t sizeInt64(std::int64_t v) {
  return v == 0 ? 0 : 1 + SizeVarint(static_cast<std::uint64_t>(v));
}
std::size_t sizeText(const std::string& s) {
  return s.empty() ? 0 : SizeBytesField(s.size());
}

void putUint(wire::Writer& w, wire::FieldNumber field, std::uint64_t v) {
  if (v != 0) {
    w.VarintField(Tag(field, kVarint), v);
  }
}
void putInt32(wire::Writer& w, wire::FieldNumber field, std::int32_t v) {
  if (v != 0) {
    w.VarintField(Tag(field, kVarint), wire::Extend(v));
  }
}
void putInt64(wire::Writer& w, wire::FieldNumber field, std::int64_t v) {
  if (v != 0) {
    w.VarintField(Tag(field, kVarint), static_cast<std::uint64_t>(v));
  }
}
void putText(wire::Writer& w, wire::FieldNumber field, const std::string& s) {
  if (!s.empty()) {
    w.BytesField(Tag(field, kBytes), s);
  }
}

// ---- sizes

std::size_t sizeOf(const DataValue& m) {
  return sizeInt64(m.Value) + sizeInt64(m.Before) + sizeInt64(m.After) + m.Unrecognized.size();
}

std::size_t sizeOf(const FromHall& m) {
  return sizeUint(m.UserID) + sizeUint(m.HallID) + sizeUint(m.Version) + sizeText(m.Session) +
         sizeUint(m.AppID) + sizeUint(m.ChannelID) + sizeUint(m.Region) + sizeUint(m.OpType) +
         sizeText(m.GUID) + sizeText(m.IP) + wire::SizeMap(m.HallOperatedProps) +
         sizeText(m.FromClientData) + sizeText(m.FromHallData) + m.Unrecognized.size();
}

std::size_t sizeOf(const ToHall& m) {
  return sizeUint(m.UserID) + sizeUint(m.HallID) + sizeUint(m.Version) + sizeText(m.GUID) +
         sizeUint(m.OpType) + sizeUint(m.OfflineOperate) + sizeInt32(m.Result) +
         wire::SizeMap(m.HallOperatedProps) + wire::SizeMap(m.PropsToOperate) +
         sizeText(m.ToClientData) + sizeText(m.ToHallData) + m.Unrecognized.size();
}

std::size_t sizeOf(const ToHallReply& m) {
  return sizeInt32(m.Status) + sizeText(m.Msg) + m.Unrecognized.size();
}

std::size_t sizeOf(const ReplyCommon& m) {
  return sizeInt32(m.Status) + sizeText(m.Msg) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgSmsCaptcha& m) {
  return sizeText(m.Phone) + sizeText(m.Code) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgKafka& m) {
  return sizeText(m.Topic) + sizeText(m.Value) + sizeUint(m.Timestamp) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgPromotionUpdateData& m) {
  return sizeUint(m.UserID) + wire::SizeMap(m.Data) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgSLS& m) {
  return sizeText(m.Table) + wire::SizeMap(m.Data) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgWhereUser& m) {
  return sizeUint(m.UserID) + m.Unrecognized.size();
}

std::size_t sizeOf(const ReplyWhereUser& m) {
  return sizeUint(m.UserID) + sizeUint(m.HallID) + sizeText(m.Session) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgCmdMsg& m) {
  return sizeUint(m.UserID) + sizeText(m.Cmd) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgAddUserRelation& m) {
  return sizeUint(m.UserID) + sizeUint(m.FriendID) + sizeText(m.Event) + m.Unrecognized.size();
}

std::size_t packedPayload(const std::vector<std::int32_t>& list) {
  std::size_t n = 0;
  for (std::int32_t v : list) {
    n += SizeVarint(wire::Extend(v));
  }
  return n;
}

std::size_t sizeOf(const ArgGetProp& m) {
  return sizeUint(m.UserID) + (m.DataIDs.empty() ? 0 : SizeBytesField(packedPayload(m.DataIDs))) +
         wire::SizeMap(m.Data) + m.Unrecognized.size();
}

std::size_t sizeOf(const ReplyGetProp& m) {
  return wire::SizeMap(m.Data) + m.Unrecognized.size();
}

std::size_t sizeOf(const ArgOpData& m) {
  std::size_t n = sizeUint(m.UserID) + sizeUint(m.Options) + sizeText(m.OpType);
  for (const std::string& s : m.Ext) {
    n += SizeBytesField(s.size());
  }
  return n + wire::SizeMap(m.Data) + m.Unrecognized.size();
}

std::size_t sizeOf(const ReplyOpData& m) {
  std::size_t n = 0;
  for (const auto& [k, v] : m.Data) {
    std::size_t entry = wire::SizeItem(k);
    if (v) {
      entry += SizeBytesField(sizeOf(*v));
    }
    n += 1 + SizeVarint(entry) + entry;
  }
  return n + m.Unrecognized.size();
}

// ---- encoders: last field first, so every length is known when its prefix is written

void encode(wire::Writer& w, const DataValue& m) {
  w.Raw(m.Unrecognized);
  putInt64(w, 3, m.After);
  putInt64(w, 2, m.Before);
  putInt64(w, 1, m.Value);
}

void encode(wire::Writer& w, const FromHall& m) {
  w.Raw(m.Unrecognized);
  putText(w, 13, m.FromHallData);
  putText(w, 12, m.FromClientData);
  w.Map(Tag(11, kBytes), m.HallOperatedProps);
  putText(w, 10, m.IP);
  putText(w, 9, m.GUID);
  putUint(w, 8, m.OpType);
  putUint(w, 7, m.Region);
  putUint(w, 6, m.ChannelID);
  putUint(w, 5, m.AppID);
  putText(w, 4, m.Session);
  putUint(w, 3, m.Version);
  putUint(w, 2, m.HallID);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ToHall& m) {
  w.Raw(m.Unrecognized);
  putText(w, 11, m.ToHallData);
  putText(w, 10, m.ToClientData);
  w.Map(Tag(9, kBytes), m.PropsToOperate);
  w.Map(Tag(8, kBytes), m.HallOperatedProps);
  putInt32(w, 7, m.Result);
  putUint(w, 6, m.OfflineOperate);
  putUint(w, 5, m.OpType);
  putText(w, 4, m.GUID);
  putUint(w, 3, m.Version);
  putUint(w, 2, m.HallID);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ToHallReply& m) {
  w.Raw(m.Unrecognized);
  putText(w, 2, m.Msg);
  putInt32(w, 1, m.Status);
}

void encode(wire::Writer& w, const ReplyCommon& m) {
  w.Raw(m.Unrecognized);
  putText(w, 2, m.Msg);
  putInt32(w, 1, m.Status);
}

void encode(wire::Writer& w, const ArgSmsCaptcha& m) {
  w.Raw(m.Unrecognized);
  putText(w, 2, m.Code);
  putText(w, 1, m.Phone);
}

void encode(wire::Writer& w, const ArgKafka& m) {
  w.Raw(m.Unrecognized);
  putUint(w, 3, m.Timestamp);
  putText(w, 2, m.Value);
  putText(w, 1, m.Topic);
}

void encode(wire::Writer& w, const ArgPromotionUpdateData& m) {
  w.Raw(m.Unrecognized);
  w.Map(Tag(2, kBytes), m.Data);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ArgSLS& m) {
  w.Raw(m.Unrecognized);
  w.Map(Tag(2, kBytes), m.Data);
  putText(w, 1, m.Table);
}

void encode(wire::Writer& w, const ArgWhereUser& m) {
  w.Raw(m.Unrecognized);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ReplyWhereUser& m) {
  w.Raw(m.Unrecognized);
  putText(w, 4, m.Session);
  putUint(w, 2, m.HallID);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ArgCmdMsg& m) {
  w.Raw(m.Unrecognized);
  putText(w, 2, m.Cmd);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ArgAddUserRelation& m) {
  w.Raw(m.Unrecognized);
  putText(w, 3, m.Event);
  putUint(w, 2, m.FriendID);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ArgGetProp& m) {
  w.Raw(m.Unrecognized);
  w.Map(Tag(3, kBytes), m.Data);
  if (!m.DataIDs.empty()) {
    const std::uint8_t* runEnd = w.Position();
    for (auto it = m.DataIDs.rbegin(); it != m.DataIDs.rend(); ++it) {
      w.Varint(wire::Extend(*it));
    }
    w.Close(Tag(2, kBytes), runEnd);
  }
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ReplyGetProp& m) {
  w.Raw(m.Unrecognized);
  w.Map(Tag(1, kBytes), m.Data);
}

void encode(wire::Writer& w, const ArgOpData& m) {
  w.Raw(m.Unrecognized);
  w.Map(Tag(5, kBytes), m.Data);
  for (auto it = m.Ext.rbegin(); it != m.Ext.rend(); ++it) {
    w.BytesField(Tag(4, kBytes), *it);
  }
  putText(w, 3, m.OpType);
  putUint(w, 2, m.Options);
  putUint(w, 1, m.UserID);
}

void encode(wire::Writer& w, const ReplyOpData& m) {
  w.Raw(m.Unrecognized);
  for (const auto& [k, v] : m.Data) {
    const std::uint8_t* entryEnd = w.Position();
    if (v) {
      const std::uint8_t* valueEnd = w.Position();
      encode(w, *v);
      w.Close(Tag(2, kBytes), valueEnd);
    }
    w.Item(1, k);
    w.Close(Tag(1, kBytes), entryEnd);
  }
}

// ---- decoders

bool decode(wire::Reader& r, DataValue& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Int64(type, "Value", m.Value);
        break;
      case 2:
        ok = r.Int64(type, "Before", m.Before);
        break;
      case 3:
        ok = r.Int64(type, "After", m.After);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, FromHall& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Uint32(type, "HallID", m.HallID);
        break;
      case 3:
        ok = r.Uint32(type, "Version", m.Version);
        break;
      case 4:
        ok = r.Bytes(type, "Session", m.Session);
        break;
      case 5:
        ok = r.Uint32(type, "AppID", m.AppID);
        break;
      case 6:
        ok = r.Uint32(type, "ChannelID", m.ChannelID);
        break;
      case 7:
        ok = r.Uint32(type, "Region", m.Region);
        break;
      case 8:
        ok = r.Uint32(type, "OpType", m.OpType);
        break;
      case 9:
        ok = r.Bytes(type, "GUID", m.GUID);
        break;
      case 10:
        ok = r.Bytes(type, "IP", m.IP);
        break;
      case 11:
        ok = r.MapEntry(type, "HallOperatedProps", m.HallOperatedProps);
        break;
      case 12:
        ok = r.Bytes(type, "FromClientData", m.FromClientData);
        break;
      case 13:
        ok = r.Bytes(type, "FromHallData", m.FromHallData);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ToHall& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Uint32(type, "HallID", m.HallID);
        break;
      case 3:
        ok = r.Uint32(type, "Version", m.Version);
        break;
      case 4:
        ok = r.Bytes(type, "GUID", m.GUID);
        break;
      case 5:
        ok = r.Uint32(type, "OpType", m.OpType);
        break;
      case 6:
        ok = r.Uint32(type, "OfflineOperate", m.OfflineOperate);
        break;
      case 7:
        ok = r.Int32(type, "Result", m.Result);
        break;
      case 8:
        ok = r.MapEntry(type, "HallOperatedProps", m.HallOperatedProps);
        break;
      case 9:
        ok = r.MapEntry(type, "PropsToOperate", m.PropsToOperate);
        break;
      case 10:
        ok = r.Bytes(type, "ToClientData", m.ToClientData);
        break;
      case 11:
        ok = r.Bytes(type, "ToHallData", m.ToHallData);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

template <class M>
bool decodeStatusMsg(wire::Reader& r, M& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Int32(type, "Status", m.Status);
        break;
      case 2:
        ok = r.Bytes(type, "Msg", m.Msg);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ToHallReply& m) {
  return decodeStatusMsg(r, m);
}
bool decode(wire::Reader& r, ReplyCommon& m) {
  return decodeStatusMsg(r, m);
}

bool decode(wire::Reader& r, ArgSmsCaptcha& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Bytes(type, "Phone", m.Phone);
        break;
      case 2:
        ok = r.Bytes(type, "Code", m.Code);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgKafka& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Bytes(type, "Topic", m.Topic);
        break;
      case 2:
        ok = r.Bytes(type, "Value", m.Value);
        break;
      case 3:
        ok = r.Uint32(type, "Timestamp", m.Timestamp);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgPromotionUpdateData& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.MapEntry(type, "Data", m.Data);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgSLS& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Bytes(type, "Table", m.Table);
        break;
      case 2:
        ok = r.MapEntry(type, "Data", m.Data);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgWhereUser& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ReplyWhereUser& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Uint32(type, "HallID", m.HallID);
        break;
      case 4:
        ok = r.Bytes(type, "Session", m.Session);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgCmdMsg& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Bytes(type, "Cmd", m.Cmd);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgAddUserRelation& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Uint32(type, "FriendID", m.FriendID);
        break;
      case 3:
        ok = r.Bytes(type, "Event", m.Event);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgGetProp& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Int32List(type, "DataIDs", m.DataIDs);
        break;
      case 3:
        ok = r.MapEntry(type, "Data", m.Data);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ReplyGetProp& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.MapEntry(type, "Data", m.Data);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool decode(wire::Reader& r, ArgOpData& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.Uint32(type, "UserID", m.UserID);
        break;
      case 2:
        ok = r.Uint32(type, "Options", m.Options);
        break;
      case 3:
        ok = r.Bytes(type, "OpType", m.OpType);
        break;
      case 4:
        ok = r.AppendBytes(type, "Ext", m.Ext);
        break;
      case 5:
        ok = r.MapEntry(type, "Data", m.Data);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool readDataValue(wire::Reader& r, std::optional<DataValue>& value) {
  const std::uint8_t* b = nullptr;
  const std::uint8_t* e = nullptr;
  if (!r.Length(b, e)) {
    return false;
  }
  value.emplace();
  // A nested message reports faults under its own name, positions counted from its own start.
  wire::Reader nested(b, e, b, "DataValue", r.Failed());
  return decode(nested, *value);
}

bool decode(wire::Reader& r, ReplyOpData& m) {
  std::int32_t field = 0;
  int type = 0;
  while (r.More()) {
    if (!r.Tag(field, type)) {
      return false;
    }
    bool ok = false;
    switch (field) {
      case 1:
        ok = r.MapEntry(type, "Data", m.Data, readDataValue);
        break;
      default:
        ok = r.Unknown(m.Unrecognized);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

// ---- the operations every message shares

template <class V>
void clearValue(V& v) {
  if constexpr (std::is_arithmetic_v<V>) {
    v = 0;
  } else {
    v.clear();  // keeps the storage for the next decode
  }
}

template <class M>
void resetMessage(M& m) {
  lib::base::ForEachField(m, [](const auto&, auto& value) { clearValue(value); });
  m.Unrecognized.clear();
}

template <class M>
void discardUnknown(M& m) {
  m.Unrecognized.clear();
  if constexpr (std::is_same_v<M, ReplyOpData>) {
    for (auto& [k, v] : m.Data) {
      if (v) {
        v->Unrecognized.clear();
      }
    }
  }
}

// Encodes `m` into exactly the n bytes at `begin`, which sizeOf(m) measured. Were the two ever to
// disagree, the writer stops at `begin` and the mismatch is reported instead of a corrupt
// encoding.
template <class M>
lib::base::Error encodeInto(const M& m, char* begin, std::size_t n) {
  if (!wire::EncodeExactly(reinterpret_cast<std::uint8_t*>(begin), n,
                           [&m](wire::Writer& w) { encode(w, m); })) {
    return ErrSizeMismatch;
  }
  return {};
}

template <class M>
lib::base::Result<std::string> marshal(const M& m) {
  std::string out(sizeOf(m), '\0');
  if (auto err = encodeInto(m, out.data(), out.size()); !err.Ok()) {
    return err;
  }
  return out;
}

template <class M>
lib::base::Result<std::size_t> marshalToSizedBuffer(const M& m, std::span<char> buffer) {
  const std::size_t n = sizeOf(m);
  if (buffer.size() < n) {
    return ErrShortBuffer;
  }
  if (auto err = encodeInto(m, buffer.data() + buffer.size() - n, n); !err.Ok()) {
    return err;
  }
  return n;
}

template <class M>
lib::base::Result<std::size_t> marshalTo(const M& m, std::span<char> buffer) {
  const std::size_t n = sizeOf(m);
  if (buffer.size() < n) {
    return ErrShortBuffer;
  }
  if (auto err = encodeInto(m, buffer.data(), n); !err.Ok()) {
    return err;
  }
  return n;
}

template <class M>
lib::base::Error unmarshal(M& m, std::string_view data, const char* name) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  wire::Failure failure;
  wire::Reader r(begin, begin + data.size(), begin, name, failure);
  if (decode(r, m)) {
    return {};
  }
  return wire::ToError(failure);
}

template <class M>
lib::base::Error appendOwn(const M& m, std::string& buffer) {
  const std::size_t start = buffer.size();
  const std::size_t n = sizeOf(m);
  buffer.resize(start + n);
  auto err = encodeInto(m, buffer.data() + start, n);
  if (!err.Ok()) {
    buffer.resize(start);  // the caller's bytes as they were
  }
  return err;
}

// Decoding an encoding on top of a message is exactly a merge.
template <class M>
lib::base::Error merge(M& m, const M& other, const char* name) {
  const auto bytes = marshal(other);
  if (!bytes.Ok()) {
    return bytes.Err();
  }
  return unmarshal(m, *bytes, name);
}

}  // namespace

#define SDK_PROTOCOL_DEFINE(Name, Index)                                                    \
  void Name::Reset() {                                                                      \
    resetMessage(*this);                                                                    \
  }                                                                                         \
  std::string Name::String() const {                                                        \
    return runtime::TextOf(*this);                                                          \
  }                                                                                         \
  std::pair<std::string_view, std::vector<int>> Name::Descriptor() {                        \
    return {runtime::CompressedDescriptor(), {Index}};                                      \
  }                                                                                         \
  std::size_t Name::Size() const {                                                          \
    return sizeOf(*this);                                                                   \
  }                                                                                         \
  lib::base::Result<std::string> Name::Marshal() const {                                    \
    return marshal(*this);                                                                  \
  }                                                                                         \
  lib::base::Result<std::size_t> Name::MarshalTo(std::span<char> buffer) const {            \
    return marshalTo(*this, buffer);                                                        \
  }                                                                                         \
  lib::base::Result<std::size_t> Name::MarshalToSizedBuffer(std::span<char> buffer) const { \
    return marshalToSizedBuffer(*this, buffer);                                             \
  }                                                                                         \
  lib::base::Error Name::Unmarshal(std::string_view data) {                                 \
    return unmarshal(*this, data, #Name);                                                   \
  }                                                                                         \
  lib::base::Error Name::AppendMarshal(std::string& buffer, bool deterministic) const {     \
    if (deterministic) {                                                                    \
      return runtime::AppendDeterministic(*this, buffer);                                   \
    }                                                                                       \
    return appendOwn(*this, buffer);                                                        \
  }                                                                                         \
  lib::base::Error Name::Merge(const Name& other) {                                         \
    return merge(*this, other, #Name);                                                      \
  }                                                                                         \
  void Name::DiscardUnknown() {                                                             \
    discardUnknown(*this);                                                                  \
  }

SDK_PROTOCOL_DEFINE(FromHall, 0)
SDK_PROTOCOL_DEFINE(ToHall, 1)
SDK_PROTOCOL_DEFINE(ToHallReply, 2)
SDK_PROTOCOL_DEFINE(ReplyCommon, 3)
SDK_PROTOCOL_DEFINE(ArgSmsCaptcha, 4)
SDK_PROTOCOL_DEFINE(ArgKafka, 5)
SDK_PROTOCOL_DEFINE(ArgPromotionUpdateData, 6)
SDK_PROTOCOL_DEFINE(ArgSLS, 7)
SDK_PROTOCOL_DEFINE(ArgWhereUser, 8)
SDK_PROTOCOL_DEFINE(ReplyWhereUser, 9)
SDK_PROTOCOL_DEFINE(ArgCmdMsg, 10)
SDK_PROTOCOL_DEFINE(ArgAddUserRelation, 11)
SDK_PROTOCOL_DEFINE(ArgGetProp, 12)
SDK_PROTOCOL_DEFINE(ReplyGetProp, 13)
SDK_PROTOCOL_DEFINE(ArgOpData, 14)
SDK_PROTOCOL_DEFINE(ReplyOpData, 15)
SDK_PROTOCOL_DEFINE(DataValue, 16)

#undef SDK_PROTOCOL_DEFINE

}  // namespace sdk::protocol
