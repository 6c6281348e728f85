// The messages the prop SDK exchanges with the platform's services (schema rpcdata.proto, package
// protocol), as plain records with their own wire encoders and decoders. The protocol-buffer
// runtime holds their registration and serves the text form and deterministic encoding.
//
// Encoding writes the present fields in ascending field-number order, then the unrecognised bytes
// unchanged; map entries follow the map's iteration order. Unmarshal decodes into the message
// without clearing it (call Reset first for a fresh one) and stops at the first fault, keeping
// what it decoded before. Records have no locks: encode from many threads, decode from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"
#include "sdk/protocol/table.h"

namespace sdk::protocol {

// Decoding faults that are the same whatever the message; decoders return these values.
extern const lib::base::Error ErrInvalidLength;         // "proto: negative length found ..."
extern const lib::base::Error ErrIntOverflow;           // "proto: integer overflow"
extern const lib::base::Error ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
extern const lib::base::Error ErrUnexpectedEOF;         // "unexpected EOF"
// MarshalTo or MarshalToSizedBuffer given less room than Size().
extern const lib::base::Error ErrShortBuffer;
// An encoder wrote other than the Size() bytes measured for it: a fault of this package, reported
// instead of a corrupt encoding (no byte lands outside the measured room).
extern const lib::base::Error ErrSizeMismatch;

// The operations every message offers:
//   Reset                 clears every field and the unrecognised bytes (storage is kept)
//   String                the compact one-line text form of the runtime
//   Descriptor            gzip of the serialized descriptor of rpcdata.proto, and {index}
//   Size                  exact encoded length
//   Marshal               a new buffer of exactly Size() bytes
//   MarshalTo             into the first Size() bytes of `buffer`; returns the count
//   MarshalToSizedBuffer  into the last Size() bytes of `buffer`, back to front; the count
//   Unmarshal             decodes into the message (see above)
//   AppendMarshal         appends the encoding to `buffer`; deterministic output (map entries
//                         sorted by key) comes from the runtime's generic encoder, which fails
//                         on a string field that is not valid UTF-8
//   Merge                 merges `other` in: scalars and texts it sets win, lists append, map
//                         entries replace, unrecognised bytes append; fails when other's
//                         unrecognised bytes are not wire data, after merging what came before
//   DiscardUnknown        drops the unrecognised bytes, nested messages included
//   Fields                the record's fields with their Go-style tags, from its Schema
// Each record's Schema is its one field table (see table.h): the codecs are derived from it.
#define SDK_PROTOCOL_MESSAGE(Name)                                                   \
  void Reset();                                                                      \
  std::string String() const;                                                        \
  void ProtoMessage() const {}                                                       \
  static std::pair<std::string_view, std::vector<int>> Descriptor();                 \
  std::size_t Size() const;                                                          \
  lib::base::Result<std::string> Marshal() const;                                    \
  lib::base::Result<std::size_t> MarshalTo(std::span<char> buffer) const;            \
  lib::base::Result<std::size_t> MarshalToSizedBuffer(std::span<char> buffer) const; \
  lib::base::Error Unmarshal(std::string_view data);                                 \
  lib::base::Error AppendMarshal(std::string& buffer, bool deterministic) const;     \
  lib::base::Error Merge(const Name& other);                                         \
  void DiscardUnknown();                                                             \
  static constexpr auto Fields() {                                                   \
    return Schema::Described();                                                      \
  }                                                                                  \
  friend bool operator==(const Name&, const Name&) = default

struct DataValue {
  std::int64_t Value = 0;
  std::int64_t Before = 0;
  std::int64_t After = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(DataValue);

  std::int64_t GetValue() const { return Value; }
  std::int64_t GetBefore() const { return Before; }
  std::int64_t GetAfter() const { return After; }

  using Schema =
      wire::Message<"DataValue", wire::Field<1, wire::kVarint, &DataValue::Value, "Value">,
                    wire::Field<2, wire::kVarint, &DataValue::Before, "Before">,
                    wire::Field<3, wire::kVarint, &DataValue::After, "After">>;
};

struct FromHall {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::uint32_t Version = 0;
  std::string Session{};
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint32_t Region = 0;
  std::uint32_t OpType = 0;
  std::string GUID{};
  std::string IP{};
  std::unordered_map<std::int32_t, std::int32_t> HallOperatedProps{};
  std::string FromClientData{};
  std::string FromHallData{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(FromHall);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  std::uint32_t GetVersion() const { return Version; }
  const std::string& GetSession() const { return Session; }
  std::uint32_t GetAppID() const { return AppID; }
  std::uint32_t GetChannelID() const { return ChannelID; }
  std::uint32_t GetRegion() const { return Region; }
  std::uint32_t GetOpType() const { return OpType; }
  const std::string& GetGUID() const { return GUID; }
  const std::string& GetIP() const { return IP; }
  const std::unordered_map<std::int32_t, std::int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::string& GetFromClientData() const { return FromClientData; }
  const std::string& GetFromHallData() const { return FromHallData; }

  using Schema = wire::Message<
      "FromHall", wire::Field<1, wire::kVarint, &FromHall::UserID, "UserID">,
      wire::Field<2, wire::kVarint, &FromHall::HallID, "HallID">,
      wire::Field<3, wire::kVarint, &FromHall::Version, "Version">,
      wire::Field<4, wire::kBytes, &FromHall::Session, "Session">,
      wire::Field<5, wire::kVarint, &FromHall::AppID, "AppID">,
      wire::Field<6, wire::kVarint, &FromHall::ChannelID, "ChannelID">,
      wire::Field<7, wire::kVarint, &FromHall::Region, "Region">,
      wire::Field<8, wire::kVarint, &FromHall::OpType, "OpType">,
      wire::Field<9, wire::kBytes, &FromHall::GUID, "GUID">,
      wire::Field<10, wire::kBytes, &FromHall::IP, "IP">,
      wire::Field<11, wire::kBytes, &FromHall::HallOperatedProps, "HallOperatedProps">,
      wire::Field<12, wire::kBytes, &FromHall::FromClientData, "FromClientData">,
      wire::Field<13, wire::kBytes, &FromHall::FromHallData, "FromHallData">>;
};

struct ToHall {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::uint32_t Version = 0;
  std::string GUID{};
  std::uint32_t OpType = 0;
  std::uint32_t OfflineOperate = 0;
  std::int32_t Result = 0;
  std::unordered_map<std::int32_t, std::int32_t> HallOperatedProps{};
  std::unordered_map<std::int32_t, std::int32_t> PropsToOperate{};
  std::string ToClientData{};
  std::string ToHallData{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ToHall);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  std::uint32_t GetVersion() const { return Version; }
  const std::string& GetGUID() const { return GUID; }
  std::uint32_t GetOpType() const { return OpType; }
  std::uint32_t GetOfflineOperate() const { return OfflineOperate; }
  std::int32_t GetResult() const { return Result; }
  const std::unordered_map<std::int32_t, std::int32_t>& GetHallOperatedProps() const {
    return HallOperatedProps;
  }
  const std::unordered_map<std::int32_t, std::int32_t>& GetPropsToOperate() const {
    return PropsToOperate;
  }
  const std::string& GetToClientData() const { return ToClientData; }
  const std::string& GetToHallData() const { return ToHallData; }

  using Schema =
      wire::Message<"ToHall", wire::Field<1, wire::kVarint, &ToHall::UserID, "UserID">,
                    wire::Field<2, wire::kVarint, &ToHall::HallID, "HallID">,
                    wire::Field<3, wire::kVarint, &ToHall::Version, "Version">,
                    wire::Field<4, wire::kBytes, &ToHall::GUID, "GUID">,
                    wire::Field<5, wire::kVarint, &ToHall::OpType, "OpType">,
                    wire::Field<6, wire::kVarint, &ToHall::OfflineOperate, "OfflineOperate">,
                    wire::Field<7, wire::kVarint, &ToHall::Result, "Result">,
                    wire::Field<8, wire::kBytes, &ToHall::HallOperatedProps, "HallOperatedProps">,
                    wire::Field<9, wire::kBytes, &ToHall::PropsToOperate, "PropsToOperate">,
                    wire::Field<10, wire::kBytes, &ToHall::ToClientData, "ToClientData">,
                    wire::Field<11, wire::kBytes, &ToHall::ToHallData, "ToHallData">>;
};

struct ToHallReply {
  std::int32_t Status = 0;
  std::string Msg{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ToHallReply);

  std::int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  using Schema =
      wire::Message<"ToHallReply", wire::Field<1, wire::kVarint, &ToHallReply::Status, "Status">,
                    wire::Field<2, wire::kBytes, &ToHallReply::Msg, "Msg">>;
};

struct ReplyCommon {
  std::int32_t Status = 0;
  std::string Msg{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyCommon);

  std::int32_t GetStatus() const { return Status; }
  const std::string& GetMsg() const { return Msg; }

  using Schema =
      wire::Message<"ReplyCommon", wire::Field<1, wire::kVarint, &ReplyCommon::Status, "Status">,
                    wire::Field<2, wire::kBytes, &ReplyCommon::Msg, "Msg">>;
};

struct ArgSmsCaptcha {
  std::string Phone{};
  std::string Code{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgSmsCaptcha);

  const std::string& GetPhone() const { return Phone; }
  const std::string& GetCode() const { return Code; }

  using Schema =
      wire::Message<"ArgSmsCaptcha", wire::Field<1, wire::kBytes, &ArgSmsCaptcha::Phone, "Phone">,
                    wire::Field<2, wire::kBytes, &ArgSmsCaptcha::Code, "Code">>;
};

struct ArgKafka {
  std::string Topic{};
  std::string Value{};
  std::uint32_t Timestamp = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgKafka);

  const std::string& GetTopic() const { return Topic; }
  const std::string& GetValue() const { return Value; }
  std::uint32_t GetTimestamp() const { return Timestamp; }

  using Schema = wire::Message<"ArgKafka", wire::Field<1, wire::kBytes, &ArgKafka::Topic, "Topic">,
                               wire::Field<2, wire::kBytes, &ArgKafka::Value, "Value">,
                               wire::Field<3, wire::kVarint, &ArgKafka::Timestamp, "Timestamp">>;
};

struct ArgPromotionUpdateData {
  std::uint32_t UserID = 0;
  std::unordered_map<std::string, std::string> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgPromotionUpdateData);

  std::uint32_t GetUserID() const { return UserID; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ArgPromotionUpdateData",
                    wire::Field<1, wire::kVarint, &ArgPromotionUpdateData::UserID, "UserID">,
                    wire::Field<2, wire::kBytes, &ArgPromotionUpdateData::Data, "Data">>;
};

struct ArgSLS {
  std::string Table{};
  std::unordered_map<std::string, std::string> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgSLS);

  const std::string& GetTable() const { return Table; }
  const std::unordered_map<std::string, std::string>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ArgSLS", wire::Field<1, wire::kBytes, &ArgSLS::Table, "Table", "table">,
                    wire::Field<2, wire::kBytes, &ArgSLS::Data, "Data">>;
};

struct ArgWhereUser {
  std::uint32_t UserID = 0;
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgWhereUser);

  std::uint32_t GetUserID() const { return UserID; }

  using Schema =
      wire::Message<"ArgWhereUser", wire::Field<1, wire::kVarint, &ArgWhereUser::UserID, "UserID">>;
};

struct ReplyWhereUser {
  std::uint32_t UserID = 0;
  std::uint32_t HallID = 0;
  std::string Session{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyWhereUser);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetHallID() const { return HallID; }
  const std::string& GetSession() const { return Session; }

  using Schema = wire::Message<"ReplyWhereUser",
                               wire::Field<1, wire::kVarint, &ReplyWhereUser::UserID, "UserID">,
                               wire::Field<2, wire::kVarint, &ReplyWhereUser::HallID, "HallID">,
                               wire::Field<4, wire::kBytes, &ReplyWhereUser::Session, "Session">>;
};

struct ArgCmdMsg {
  std::uint32_t UserID = 0;
  std::string Cmd{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgCmdMsg);

  std::uint32_t GetUserID() const { return UserID; }
  const std::string& GetCmd() const { return Cmd; }

  using Schema =
      wire::Message<"ArgCmdMsg", wire::Field<1, wire::kVarint, &ArgCmdMsg::UserID, "UserID">,
                    wire::Field<2, wire::kBytes, &ArgCmdMsg::Cmd, "Cmd">>;
};

struct ArgAddUserRelation {
  std::uint32_t UserID = 0;
  std::uint32_t FriendID = 0;
  std::string Event{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgAddUserRelation);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetFriendID() const { return FriendID; }
  const std::string& GetEvent() const { return Event; }

  using Schema =
      wire::Message<"ArgAddUserRelation",
                    wire::Field<1, wire::kVarint, &ArgAddUserRelation::UserID, "UserID">,
                    wire::Field<2, wire::kVarint, &ArgAddUserRelation::FriendID, "FriendID">,
                    wire::Field<3, wire::kBytes, &ArgAddUserRelation::Event, "Event">>;
};

struct ArgGetProp {
  std::uint32_t UserID = 0;
  std::vector<std::int32_t> DataIDs{};
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgGetProp);

  std::uint32_t GetUserID() const { return UserID; }
  const std::vector<std::int32_t>& GetDataIDs() const { return DataIDs; }
  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ArgGetProp", wire::Field<1, wire::kVarint, &ArgGetProp::UserID, "UserID">,
                    wire::Field<2, wire::kVarint, &ArgGetProp::DataIDs, "DataIDs">,
                    wire::Field<3, wire::kBytes, &ArgGetProp::Data, "Data">>;
};

struct ReplyGetProp {
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyGetProp);

  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ReplyGetProp", wire::Field<1, wire::kBytes, &ReplyGetProp::Data, "Data">>;
};

struct ArgOpData {
  std::uint32_t UserID = 0;
  std::uint32_t Options = 0;
  std::string OpType{};
  std::vector<std::string> Ext{};
  std::unordered_map<std::int32_t, std::int64_t> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ArgOpData);

  std::uint32_t GetUserID() const { return UserID; }
  std::uint32_t GetOptions() const { return Options; }
  const std::string& GetOpType() const { return OpType; }
  const std::vector<std::string>& GetExt() const { return Ext; }
  const std::unordered_map<std::int32_t, std::int64_t>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ArgOpData", wire::Field<1, wire::kVarint, &ArgOpData::UserID, "UserID">,
                    wire::Field<2, wire::kVarint, &ArgOpData::Options, "Options">,
                    wire::Field<3, wire::kBytes, &ArgOpData::OpType, "OpType">,
                    wire::Field<4, wire::kBytes, &ArgOpData::Ext, "Ext">,
                    wire::Field<5, wire::kBytes, &ArgOpData::Data, "Data">>;
};

struct ReplyOpData {
  std::unordered_map<std::int32_t, std::optional<DataValue>> Data{};
  std::string Unrecognized{};  // raw bytes of the fields decoding did not know, in the order met

  SDK_PROTOCOL_MESSAGE(ReplyOpData);

  const std::unordered_map<std::int32_t, std::optional<DataValue>>& GetData() const { return Data; }

  using Schema =
      wire::Message<"ReplyOpData", wire::Field<1, wire::kBytes, &ReplyOpData::Data, "Data">>;
};
#undef SDK_PROTOCOL_MESSAGE

// The message `m` points to, or an empty one when it is absent: GetX() through it gives the zero
// value of an absent message.
template <class M>
const M& OrEmpty(const M* m) {
  static const M kEmpty{};
  return m != nullptr ? *m : kEmpty;
}
template <class M>
const M& OrEmpty(const std::optional<M>& m) {
  return OrEmpty(m ? &*m : nullptr);
}

}  // namespace sdk::protocol
